// Photo upload over HTTP: the network twin of the folder importer. Each file part is checked,
// hashed, stored once in the content-addressed originals store, recorded as a queued photo and
// handed to the processing workers.
#include <nlohmann/json.hpp>

#include "server/auth/auth.hpp"
#include "server/auth/headers.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/photos/routes.hpp"
#include "server/util/crypto.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::photos {

namespace {

using zelvora::rt::Task;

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

}  // namespace

HandlerResult upload_photos(StatePtr state, http::Request& req) {
  std::string event_id = req.param("id");
  auto parts = http::Multipart::from(req);

  events::EventRow event = unwrap(co_await events::load_event(state, std::move(event_id)));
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

    const std::string& bytes = *content;
    Ingested outcome = unwrap(co_await ingest(state, event.id, file_name, as_bytes(bytes)));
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

}  // namespace zelvora_server::photos
