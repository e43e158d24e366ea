// Photo upload over HTTP: the network twin of the folder importer. Each file part is checked,
// hashed, stored once in the content-addressed originals store, recorded as a queued photo and
// handed to the processing workers.
#include <nlohmann/json.hpp>

#include "server/auth/auth.hpp"
#include "server/auth/headers.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/photos/photos.hpp"
#include "server/photos/routes.hpp"
#include "server/util/crypto.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::photos {

namespace {

using zelvora::rt::Task;

enum class Stored { Inserted, Duplicate };

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The refusal of a file name that cannot be kept (the name itself is not repeated: it is what is
// wrong).
std::string name_message(NameFault fault) {
  switch (fault) {
    case NameFault::Nul:
      return "ชื่อไฟล์มีอักขระ NUL — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่";
    case NameFault::NotUtf8:
      return "ชื่อไฟล์ไม่ใช่ข้อความ UTF-8 — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่";
    case NameFault::TooLong:
      break;
  }
  return "ชื่อไฟล์ยาวเกิน " + std::to_string(kMaxFileNameBytes) + " ไบต์ — ย่อชื่อไฟล์แล้วอัปโหลดใหม่";
}

// Stores one file part into the event; throws AppError for a refused file or a failed write.
Task<Stored> store_file(const StatePtr& state, const std::string& event_id, const std::string& file_name,
                        const std::string& content) {
  // An empty part stores nothing and is counted with the duplicates, whatever its name.
  if (content.empty()) co_return Stored::Duplicate;
  if (content.size() > kMaxPhotoBytes)
    throw AppError::bad_request(file_name + " ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด");
  auto ext = normalize_ext(file_name);
  if (!ext) throw AppError::bad_request("ไฟล์ " + file_name + " ไม่ใช่ประเภทที่รองรับ (รองรับ jpg / jpeg / png / webp)");

  // Hashing a large photo takes a while, so it runs on the blocking pool with the write.
  const Config& config = state->config;
  std::string hash;
  auto store_job = [&]() -> Status {
    hash = util::blake3_hex(as_bytes(content));
    return store_original(config, hash, *ext, as_bytes(content));
  };
  unwrap(unwrap(co_await zelvora::rt::spawn_blocking(std::move(store_job))));

  // Duplicates are decided by the unique index on (event_id, orig_hash): of two concurrent
  // uploads of one content into one event, the insert that loses inserts nothing.
  auto insert_job = [&](db::Conn& c) {
    return insert_photo(c, config, event_id, hash, file_name, *ext, as_bytes(content));
  };
  int64_t inserted = unwrap(co_await state->pool->run(std::move(insert_job)));
  if (inserted == 0) co_return Stored::Duplicate;
  state->wake.notify_one();
  co_return Stored::Inserted;
}

}  // namespace

HandlerResult upload_photos(StatePtr state, http::Request& req) {
  std::string event_id = req.param("id");
  auto parts = http::Multipart::from(req);

  events::EventRow event = co_await events::load_event(state, std::move(event_id));
  auto bearer = auth::bearer_token(req.headers);
  // An empty token never matches: an event whose token is somehow blank must not open its uploads
  // to a bare "Bearer " header.
  bool allowed = bearer && !event.upload_token.empty() && util::constant_time_equal(*bearer, event.upload_token);
  if (!allowed) allowed = co_await auth::is_admin(state, req.headers);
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
    // The name is judged before anything of the file is read or stored, by the importer's rule.
    if (auto fault = photos::file_name_fault(file_name)) throw AppError::bad_request(name_message(*fault));

    // One byte over the file limit is enough to tell an oversized file from a fitting one.
    auto content = co_await parts.read_content(kMaxPhotoBytes + 1);
    if (!content) throw AppError::bad_request("reading file " + file_name + ": " + content.error().full());

    Stored outcome = co_await store_file(state, event.id, file_name, *content);
    if (outcome == Stored::Inserted) {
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

}  // namespace zelvora_server::photos
