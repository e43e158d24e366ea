// Photo upload over HTTP: the network twin of the folder importer. Each file part is checked,
// hashed, stored once in the content-addressed originals store, recorded as a queued photo and
// handed to the processing workers.
#include <nlohmann/json.hpp>

#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/util/crypto.hpp"

namespace zelvora_server::api {

namespace {

using photos::Incoming;
using photos::Ingested;
using photos::kMaxPhotoBytes;
using photos::NameFault;
using zelvora::rt::Task;

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How much of a part is gathered before it is written: one trip to the blocking pool per piece,
// and one piece of memory per upload in flight.
constexpr size_t kPiece = 1 << 20;

// One byte over the file limit is enough to tell an oversized file from a fitting one; a part
// longer than that is not read on.
constexpr uint64_t kReadLimit = kMaxPhotoBytes + 1;

// What taking one part off the request gave: the file, or why not, either the reader's failure
// (the client's fault, 400) or the store's.
struct Received {
  std::optional<Incoming> file;
  std::optional<zelvora::Error> read_error;
  std::optional<zelvora::Error> store_error;
};

// Streams the current part into a new file of the originals folder, hashing it on the way. The
// bytes of one piece are written on the blocking pool while nothing else is read, so an upload
// holds one piece of memory at most. On failure nothing of the part is left on disk.
Task<Received> receive_part(const StatePtr& state, http::Multipart& parts) {
  Received out;
  const Config& config = state->config;
  auto create = [&config] { return Incoming::receive(config); };
  auto created = co_await zelvora::rt::spawn_blocking(std::move(create));
  if (!created) {
    out.store_error = std::move(created).error();
    co_return out;
  }
  Incoming file = std::move(*created);
  auto drop = [&file] { file.discard(); };

  std::string piece;
  piece.reserve(kPiece + 65536);
  uint64_t received = 0;
  for (;;) {
    piece.clear();
    auto more = co_await parts.read_content_some(piece, kPiece);
    if (more) {
      received += piece.size();
      if (received > kReadLimit) more = zelvora::Error::too_large("part is larger than the request-body limit");
    }
    if (!more) {
      out.read_error = std::move(more).error();
      co_await zelvora::rt::spawn_blocking(drop);
      co_return out;
    }
    if (!piece.empty()) {
      auto write = [&file, &piece] { return file.append(as_bytes(piece)); };
      auto written = co_await zelvora::rt::spawn_blocking(std::move(write));
      if (!written) {
        out.store_error = std::move(written).error();
        co_await zelvora::rt::spawn_blocking(drop);
        co_return out;
      }
    }
    if (!*more) break;
  }
  auto finish = [&file] {
    auto done = file.finish();
    if (!done) file.discard();
    return done;
  };
  auto finished = co_await zelvora::rt::spawn_blocking(std::move(finish));
  if (!finished) {
    out.store_error = std::move(finished).error();
    co_return out;
  }
  out.file = std::move(file);
  co_return out;
}

// The size of the rest of the current part, read and dropped: a file whose type or name length is
// refused is never written, but an empty one still counts as a duplicate and an oversized one is
// refused for its size first.
Task<Result<uint64_t>> measure_part(http::Multipart& parts) {
  std::string piece;
  uint64_t size = 0;
  for (;;) {
    piece.clear();
    auto more = co_await parts.read_content_some(piece, 65536);
    if (!more) co_return std::move(more).error();
    size += piece.size();
    if (size > kReadLimit) co_return zelvora::Error::too_large("part is larger than the request-body limit");
    if (!*more) co_return size;
  }
}

// The refusal of a file name that is not text (the name itself is not repeated: it is what is
// wrong). A name too long is refused where it would be kept (photos::screen).
std::string name_message(NameFault fault) {
  if (fault == NameFault::Nul) return "ชื่อไฟล์มีอักขระ NUL — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่";
  return "ชื่อไฟล์ไม่ใช่ข้อความ UTF-8 — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่";
}

}  // namespace

HandlerResult upload_photos(StatePtr state, http::Request& req) {
  std::string event_id = req.param("id");
  auto parts = http::Multipart::from(req);

  events::EventRow event = unwrap(co_await events::load_event(state, std::move(event_id)));
  auto bearer = bearer_token(req.headers);
  // An empty token never matches: an event whose token is somehow blank must not open its uploads
  // to a bare "Bearer " header.
  bool allowed = bearer && !event.upload_token.empty() && util::constant_time_equal(*bearer, event.upload_token);
  if (!allowed) allowed = co_await is_admin(state, req.headers);
  if (!allowed)
    throw AppError::unauthorized("upload requires an admin session or the event upload token");

  uint64_t uploaded = 0;
  uint64_t duplicated = 0;
  std::vector<std::string> ids;
  // Parts are handled strictly one after another; the first failing part ends the request and
  // what the parts before it stored stays.
  for (;;) {
    auto next = co_await parts.next_part();
    if (!next) throw AppError::bad_request("multipart error: " + next.error().full());
    if (!*next) break;
    const http::PartInfo& part = **next;
    if (!part.filename) continue;  // a plain form field; next_part() skips its content
    const std::string file_name = *part.filename;
    // A name that is not text is refused before anything of the file is read or stored, by the
    // importer's rule; its length comes after the checks of the file (photos::screen), so that an
    // empty part stays a duplicate and a file of another type gets the type's refusal.
    const auto fault = photos::file_name_fault(file_name);
    if (fault && *fault != NameFault::TooLong) throw AppError::bad_request(name_message(*fault));

    Ingested outcome;
    if (fault || !photos::normalize_ext(file_name)) {
      // Refused for its type or its name unless it is empty: measured, never stored.
      auto size = co_await measure_part(parts);
      if (!size) throw AppError::bad_request("reading file " + file_name + ": " + size.error().full());
      auto screened = unwrap(photos::screen(file_name, *size));
      outcome = screened.value_or(Ingested::Duplicate);
    } else {
      Received got = co_await receive_part(state, parts);
      if (got.read_error) throw AppError::bad_request("reading file " + file_name + ": " + got.read_error->full());
      if (got.store_error) unwrap(Result<void>(std::move(*got.store_error).context("storing " + file_name)));
      outcome = unwrap(co_await photos::ingest(state, event.id, file_name, std::move(*got.file)));
    }
    if (outcome == Ingested::Inserted) {
      ++uploaded;
      ids.push_back(file_name);
    } else {
      ++duplicated;
    }
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["duplicated"] = duplicated;
  reply["ids"] = ids;
  reply["uploaded"] = uploaded;
  co_return http::json(reply);
}

}  // namespace zelvora_server::api
