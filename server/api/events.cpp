// The events routes: the slug manifest for the tunnel agent, and the administrator's list, create,
// get, edit, delete, upload-token renewal and gallery QR code.
//
// Every administrator route checks the session first, so a request without one gets its 401 before
// its body or query string is looked at.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/photos/content.hpp"
#include "server/photos/file_cache.hpp"
#include "server/photos/photos.hpp"
#include "server/photos/status.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::api {

namespace {

using Values = std::vector<db::Value>;
using events::EventRow;
using events::EventWithStats;

constexpr const char* kPinTooLong = "PIN ต้องไม่เกิน 12 ตัวอักษร";
constexpr size_t kMaxPinChars = 12;

}  // namespace

HandlerResult manifest(StatePtr state, http::Request&) {
  auto rows = co_await state->pool->query("SELECT slug FROM events ORDER BY created_at DESC");
  nlohmann::json slugs = nlohmann::json::array();
  // The tunnel agent only announces what it gets; a failing query announces nothing.
  if (rows) {
    for (const auto& row : *rows) {
      auto slug = row.text("slug");
      if (!slug) {
        slugs = nlohmann::json::array();
        break;
      }
      slugs.push_back(std::move(slug).value());
    }
  }
  nlohmann::json j = nlohmann::json::object();
  j["slugs"] = std::move(slugs);
  co_return http::json(j);
}

HandlerResult list_events(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  auto rows = unwrap(co_await state->pool->query(std::string("SELECT ") + events::EVENT_COLS + ", " +
                                                 events::STATS_COLS + " FROM events e ORDER BY e.created_at DESC"));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(unwrap(EventWithStats::from_row(row)).to_json());
  co_return http::json(list);
}

HandlerResult create_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  auto body = co_await http::read_json(req);
  http::JsonStruct s(body, {"title", "partner_a", "partner_b", "event_date", "pin", "face_enabled"});
  std::string title = s.required_string("title");
  std::string partner_a = s.string_or("partner_a", "");
  std::string partner_b = s.string_or("partner_b", "");
  std::string event_date = s.string_or("event_date", "");
  std::string pin = s.string_or("pin", "");
  bool face_enabled = s.bool_or("face_enabled", true);

  title = util::trim(title);
  if (title.empty()) throw AppError::bad_request("กรุณาใส่ชื่องาน (title)");
  if (util::char_count(pin) > kMaxPinChars) throw AppError::bad_request(kPinTooLong);

  std::string slug = unwrap(co_await events::unique_slug(state, title));
  std::string id = util::new_id();
  Values params{id,
                std::move(slug),
                std::move(title),
                util::trim(partner_a),
                util::trim(partner_b),
                util::trim(event_date),
                util::trim(pin),
                int64_t(face_enabled ? 1 : 0),
                util::random_token(),
                util::now_ms()};
  unwrap(co_await state->pool->exec(
      "INSERT INTO events(id, slug, title, partner_a, partner_b, event_date, pin, face_enabled, upload_token, "
      "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      std::move(params)));
  auto created = unwrap(co_await events::load_event_with_stats(state, id));
  co_return http::json(created.to_json());
}

HandlerResult get_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  auto ev = unwrap(co_await events::load_event_with_stats(state, req.param("id")));
  co_return http::json(ev.to_json());
}

HandlerResult update_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  auto body = co_await http::read_json(req);
  http::JsonStruct s(body, {"title", "slug", "partner_a", "partner_b", "event_date", "pin", "face_enabled"});
  auto title = s.optional_string("title");
  auto slug = s.optional_string("slug");
  auto partner_a = s.optional_string("partner_a");
  auto partner_b = s.optional_string("partner_b");
  auto event_date = s.optional_string("event_date");
  auto pin = s.optional_string("pin");
  auto face_enabled = s.optional_bool("face_enabled");

  EventRow ev = unwrap(co_await events::load_event(state, id));

  // Every check runs before any write, so a refused edit changes nothing.
  if (title) {
    std::string t = util::trim(*title);
    if (t.empty()) throw AppError::bad_request("title cannot be empty");
    ev.title = std::move(t);
  }
  // The settings form sends the whole form back, including the slug unique_slug made ("-" and
  // all), which slugify would turn into a different text; the unchanged slug is kept as it is.
  if (slug && *slug != ev.slug) {
    std::string normalised = util::slugify(*slug);
    if (normalised != ev.slug) {
      Values params{normalised, id};
      auto taken = unwrap(
          co_await state->pool->query_opt("SELECT slug FROM events WHERE slug = ?1 AND id != ?2", std::move(params)));
      if (taken) throw AppError::conflict("slug '" + normalised + "' is already in use");
      ev.slug = std::move(normalised);
    }
  }
  if (partner_a) ev.partner_a = util::trim(*partner_a);
  if (partner_b) ev.partner_b = util::trim(*partner_b);
  if (event_date) ev.event_date = util::trim(*event_date);
  if (pin) {
    if (util::char_count(*pin) > kMaxPinChars) throw AppError::bad_request(kPinTooLong);
    ev.pin = util::trim(*pin);
  }
  bool turned_on = face_enabled && *face_enabled && ev.face_enabled == 0;
  bool turned_off = face_enabled && !*face_enabled && ev.face_enabled == 1;
  if (turned_on) ev.face_enabled = 1;
  if (turned_off) ev.face_enabled = 0;

  // The event row and the photo statements of a face switch take effect together: were the switch
  // stored without its photos following, a later edit would see no change to act on, and the
  // photos would stay un-indexed (or keep their faces) for good.
  auto write = [ev, turned_on, turned_off](db::Conn& c) -> zelvora::Status {
    auto u = c.exec(
        "UPDATE events SET title=?1, slug=?2, partner_a=?3, partner_b=?4, event_date=?5, pin=?6, face_enabled=?7 "
        "WHERE id=?8",
        {ev.title, ev.slug, ev.partner_a, ev.partner_b, ev.event_date, ev.pin, ev.face_enabled, ev.id});
    if (!u) return std::move(u).error();
    if (turned_on) return photos::switch_faces_on(c, ev.id);
    if (turned_off) return photos::switch_faces_off(c, ev.id);
    return {};
  };
  unwrap(co_await state->pool->transaction(std::move(write)));
  // The PIN decides who may fetch the event's photo files: deliveries must see a new one at once.
  photos::file_cache().drop_all();
  if (turned_on || turned_off) state->wake.notify_one();

  auto updated = unwrap(co_await events::load_event_with_stats(state, id));
  co_return http::json(updated.to_json());
}

HandlerResult delete_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  EventRow ev = unwrap(co_await events::load_event(state, id));

  unwrap(co_await events::delete_event(state, ev.id));

  nlohmann::json j = nlohmann::json::object();
  j["deleted"] = id;
  co_return http::json(j);
}

HandlerResult rotate_upload_token(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  std::string token = util::random_token();
  Values params{token, id};
  auto changed = unwrap(co_await state->pool->exec("UPDATE events SET upload_token=?1 WHERE id=?2", std::move(params)));
  if (changed == 0) throw AppError::not_found("event not found");
  nlohmann::json j = nlohmann::json::object();
  j["upload_token"] = token;
  co_return http::json(j);
}

HandlerResult event_qr_png(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  auto q = http::Query::parse(req, {{"base", http::Query::Type::Str}});
  EventRow ev = unwrap(co_await events::load_event(state, id));

  std::string base = state->config.public_app_url;
  if (auto b = q.str("base"); b && (b->starts_with("http://") || b->starts_with("https://"))) base = *b;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string text = base + "/e/" + ev.slug + "/";

  auto job = [text = std::move(text)] { return events::gallery_qr_png(text); };
  auto png = co_await zelvora::rt::spawn_blocking(std::move(job));
  if (!png && png.error().kind() == zelvora::ErrorKind::Join) throw AppError::internal(std::move(png).error());
  if (!png) throw AppError::bad_request(png.error().message());
  auto res = http::Response::bytes(std::move(*png), "image/png");
  res.headers.set("cache-control", "no-store");
  co_return res;
}

}  // namespace zelvora_server::api
