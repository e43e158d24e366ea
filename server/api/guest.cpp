// The guest portal's routes: a gallery reached by its slug without an account, its PIN unlock, the
// photo counts and pages, the selfie search and the download of chosen photos.
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/api/zip.hpp"
#include "server/guest/guest.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/zip/zip.hpp"

namespace zelvora_server::api {

using zelvora::rt::Task;

namespace {
// The members of the two JSON bodies, read outside the coroutines (g++ 12 cannot copy a braced
// list of string literals into a coroutine frame).
std::string unlock_pin(const http::JsonBody& body) { return http::JsonStruct(body, {"pin"}).required_string("pin"); }
std::vector<std::string> download_ids(const http::JsonBody& body) {
  return http::JsonStruct(body, {"photo_ids"}).required_string_array("photo_ids");
}
http::Query page_query(const http::Request& req) {
  return http::Query::parse(req, {{"limit", http::Query::Type::I64}, {"offset", http::Query::Type::I64}});
}

nlohmann::json ok_reply() {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = true;
  return j;
}
}  // namespace

HandlerResult guest_info(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  // The gallery's facts stay readable when the count fails: it only reads as no photos.
  auto counted = co_await guest::ready_count(state, event.id);
  const int64_t photo_count = counted ? *counted : 0;
  bool face_enabled = false;
  if (event.face_enabled != 0) {
    auto slot = state->face.get();
    face_enabled = slot && slot->is_ready();
  }
  nlohmann::json j = nlohmann::json::object();
  j["event_date"] = event.event_date;
  j["face_enabled"] = face_enabled;
  j["partner_a"] = event.partner_a;
  j["partner_b"] = event.partner_b;
  j["photo_count"] = photo_count;
  j["pin_required"] = !event.pin.empty();
  j["slug"] = event.slug;
  j["title"] = event.title;
  co_return http::json(j);
}

HandlerResult guest_unlock(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  auto body = co_await http::read_json(req);
  std::string pin = unlock_pin(body);
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  auto cookie = unwrap(guest::unlock(state, req.peer.to_string(), event, pin));
  auto res = http::json(ok_reply());
  if (cookie) res.append_header("set-cookie", pin_cookie_header(event.id, *cookie));
  co_return res;
}

HandlerResult guest_summary(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  require_pin(state->config, event, req.headers);
  auto counts = unwrap(co_await guest::summary(state, event.id));
  nlohmann::json j = nlohmann::json::object();
  j["pending"] = counts.pending;
  j["ready"] = counts.ready;
  j["total"] = counts.total;
  co_return http::json(j);
}

HandlerResult guest_photos(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  auto query = page_query(req);
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  require_pin(state->config, event, req.headers);
  auto page = unwrap(co_await guest::photo_page(state, event.id, query.i64("limit"), query.i64("offset")));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& photo : page.items) items.push_back(photo.to_json());
  nlohmann::json j = nlohmann::json::object();
  j["items"] = std::move(items);
  j["total"] = page.total;
  co_return http::json(j);
}

HandlerResult guest_faces_download(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  // The query string is accepted whatever it holds.
  auto body = co_await http::read_json(req);
  std::vector<std::string> ids = download_ids(body);
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  require_pin(state->config, event, req.headers);
  auto members = unwrap(co_await zip::chosen_entries(state, event.id, std::move(ids)));
  co_return zip_response(std::move(members), "my-photos.zip");
}

HandlerResult guest_face_search(StatePtr state, http::Request& req) {
  std::string slug = req.param("slug");
  auto parts = http::Multipart::from(req);
  auto event = unwrap(co_await events::load_event_by_slug(state, slug));
  require_pin(state->config, event, req.headers);
  if (event.face_enabled == 0) throw AppError::bad_request("งานนี้ปิดการใช้งานค้นหาด้วยใบหน้า");
  auto slot = state->face.get();
  if (!slot) throw AppError::unavailable("ระบบค้นหาใบหน้ากำลังเริ่มต้น ลองใหม่อีกครั้งในสักครู่");
  if (!slot->is_ready()) throw AppError::unavailable("ระบบค้นหาใบหน้าไม่พร้อมใช้งาน (เซิร์ฟเวอร์ยังไม่ได้ติดตั้งโมเดล)");
  std::shared_ptr<faces::FaceEngine> engine = slot->engine;
  // A full search queue turns the selfie away before its photo is received.
  auto room = guest::selfie_room(state, req.peer.to_string());
  if (!room) throw AppError::from(Error::crowded(guest::kSelfiesCrowded, guest::kSelfieRetryAfter));

  std::optional<std::string> selfie;
  bool too_large = false;
  for (;;) {
    auto part = co_await parts.next_part();
    if (!part) throw AppError::bad_request("multipart error: " + part.error().full());
    if (!*part) break;
    const auto& info = **part;
    bool qualifies = info.filename.has_value() || info.name == "file" || info.name == "image" || info.name == "selfie";
    if (!qualifies) continue;
    // Read at most one byte past the limit: a larger selfie is refused for its size without being
    // held whole.
    auto content = co_await parts.read_content(guest::kMaxSelfieBytes + 1);
    if (!content) {
      // Past the limit (the part's or the whole body's); anything else is a broken body.
      if (content.error().kind() != zelvora::ErrorKind::TooLarge)
        throw AppError::bad_request("reading image: " + content.error().full());
      too_large = true;
    } else {
      selfie = std::move(*content);
    }
    break;
  }
  if (!selfie && !too_large) throw AppError::bad_request("กรุณาแนบรูปเซลฟี่");
  if (too_large || selfie->size() > guest::kMaxSelfieBytes) throw AppError::bad_request("รูปใหญ่เกินไป (สูงสุด 30MB)");

  const float threshold = state->config.face_threshold;
  auto embedded = co_await guest::embed_selfie_in_turn(state, std::move(room), std::move(*selfie), std::move(engine));
  // Only a full queue is the client's to hear of; an undecodable selfie or a failed inference is
  // a 500 like any fault of ours, its cause in the diagnostic event.
  if (!embedded && embedded.error().kind() != zelvora::ErrorKind::Crowded) throw AppError::internal(embedded.error());
  auto query = unwrap(std::move(embedded));
  if (!query) co_return http::Response::json_text(guest::search_reply({}, guest::kNoFaceMessage));

  auto scored = unwrap(co_await guest::score_event(state, event.id, std::move(*query)));
  auto kept = guest::rank_matches(std::move(scored), threshold);
  co_return http::Response::json_text(guest::search_reply(kept, guest::kNoMatchMessage));
}

}  // namespace zelvora_server::api
