// The photos API of the administrator and the guests: the paged list of an event, the delivery of
// a photo's files, and deletion with the clean-up of content no other photo uses.
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/photos/content.hpp"
#include "server/photos/delivery.hpp"
#include "server/photos/photos.hpp"

namespace zelvora_server::api {

namespace {

namespace beast_http = boost::beast::http;
using photos::FileFacts;
using photos::FileKind;
using photos::OpenFile;
using photos::PhotoRow;

// Every variant is sent with the same cache header: a file is named after its content, so the
// bytes behind a URL never change while the photo exists.
constexpr const char* kCacheControl = "private, max-age=31536000, immutable";

// The names are exact and case-sensitive; anything else, and no variant, means the web copy.
FileKind variant_of(const std::optional<std::string>& v) {
  if (v == "t" || v == "thumb") return FileKind::Thumb;
  if (v == "orig" || v == "original") return FileKind::Original;
  return FileKind::Web;
}

}  // namespace

HandlerResult list_photos(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string event_id = req.param("id");
  using T = http::Query::Type;
  auto q = http::Query::parse(req, {{"limit", T::I64}, {"offset", T::I64}, {"status", T::Str}});
  auto page = unwrap(co_await photos::list_page(state, event_id, q.i64("limit"), q.i64("offset"), q.str("status")));

  nlohmann::json items = nlohmann::json::array();
  for (const auto& p : page.items) items.push_back(p.to_json());
  nlohmann::json reply = nlohmann::json::object();
  reply["items"] = std::move(items);
  reply["total"] = page.total;
  co_return http::json(reply);
}

HandlerResult photo_file(StatePtr state, http::Request& req) {
  std::string id = req.param("id");
  auto q = http::Query::parse(req, {{"variant", http::Query::Type::Str}});
  const FileKind variant = variant_of(q.str("variant"));

  // The file is found (and opened) before access is decided; nothing of it is sent unless the
  // checks below pass, and the checks answer in their usual order.
  photos::FileLookup found = unwrap(co_await photos::find_file(state, id, variant));
  if (!found.photo_found) throw AppError::not_found("photo not found");
  if (!found.facts) throw AppError::not_found("event not found");
  const FileFacts& facts = *found.facts;

  const bool admin = co_await is_admin(state, req.headers);
  if (!admin) {
    events::EventRow event;
    event.id = facts.event_id;
    event.pin = facts.event_pin;
    require_pin(state->config, event, req.headers);
  }
  if (!admin && facts.status != "ready") throw AppError::not_found("photo is still being processed");

  // Whatever the reason (not made yet, removed, unreadable), a file that cannot be opened is one
  // the client may ask for again later; no other variant stands in for it.
  if (found.file_error) throw AppError::from(*found.file_error);
  if (!found.file) throw AppError::not_found("file not ready yet");

  const std::string content_type =
      variant == FileKind::Original ? photos::content_type_for_ext(facts.ext) : "image/jpeg";
  const OpenFile& file = *found.file;
  http::FileRange range{found.file, file.fd.get(), 0, file.length};
  auto res = http::Response::file(std::move(range), content_type);
  res.headers.set(beast_http::field::cache_control, kCacheControl);
  co_return res;
}

HandlerResult delete_photo(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  PhotoRow photo = unwrap(co_await photos::load_photo(state, id));
  unwrap(co_await photos::delete_photo(state, photo.id));

  nlohmann::json reply = nlohmann::json::object();
  reply["deleted"] = photo.id;
  co_return http::json(reply);
}

}  // namespace zelvora_server::api
