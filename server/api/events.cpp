// The events routes: the slug manifest for the tunnel agent, and the administrator's list, create,
// get, edit, delete, upload-token renewal and gallery QR code.
//
// Every administrator route checks the session first, so a request without one gets its 401 before
// its body or query string is looked at.
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"

namespace zelvora_server::api {

namespace {

// The bodies of a new event and of an edit, member by member.
events::EventForm event_form(const http::JsonBody& body) {
  http::JsonStruct s(body, {"title", "partner_a", "partner_b", "event_date", "pin", "face_enabled"});
  events::EventForm form;
  // Only the title is asked for as required. The other members get defaults here, so a body with
  // just a title yields empty partners, date and pin, and face search switched on.
  form.title = s.required_string("title");
  form.partner_a = s.string_or("partner_a", "");
  form.partner_b = s.string_or("partner_b", "");
  form.event_date = s.string_or("event_date", "");
  form.pin = s.string_or("pin", "");
  form.face_enabled = s.bool_or("face_enabled", true);
  return form;
}

events::EventEdit event_edit(const http::JsonBody& body) {
  // Unlike a new event, an edit can name the slug. No defaults are filled in here: putting "" or
  // true in place of an absent member, as event_form does, would let a body that changes only the
  // title overwrite the pin and the face setting too.
  http::JsonStruct s(body, {"title", "slug", "partner_a", "partner_b", "event_date", "pin", "face_enabled"});
  events::EventEdit edit;
  edit.title = s.optional_string("title");
  edit.slug = s.optional_string("slug");
  edit.partner_a = s.optional_string("partner_a");
  edit.partner_b = s.optional_string("partner_b");
  edit.event_date = s.optional_string("event_date");
  edit.pin = s.optional_string("pin");
  edit.face_enabled = s.optional_bool("face_enabled");
  return edit;
}

}  // namespace

// Asks for no session, and does not unwrap the query's result: a failure still gives a normal
// reply, with an empty list.
HandlerResult manifest(StatePtr state, http::Request&) {
  auto slugs = co_await events::slugs(state);
  nlohmann::json j = nlohmann::json::object();
  // The tunnel agent only announces what it gets; a failing query announces nothing.
  j["slugs"] = slugs ? nlohmann::json(*slugs) : nlohmann::json::array();
  co_return http::json(j);
}

HandlerResult list_events(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  auto found = unwrap(co_await events::list_with_stats(state));
  // ordered_json keeps object members in the order they were inserted, where plain json sorts them
  // by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& ev : found) list.push_back(ev.to_json());
  co_return http::json(list);
}

HandlerResult create_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  auto body = co_await http::read_json(req);
  // The form is turned into a NewEvent before the database call, so an error from from_form ends
  // the request with nothing written.
  events::NewEvent event = unwrap(events::NewEvent::from_form(event_form(body)));
  events::EventRow row = unwrap(co_await events::create_event(state, std::move(event)));
  // Read back with its stats, so that the reply is built the same way as get_event's.
  auto created = unwrap(co_await events::load_event_with_stats(state, row.id));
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
  events::EventEdit edit = event_edit(body);
  unwrap(co_await events::update_event(state, id, std::move(edit)));
  // The reload goes by id, which an edit has no member for, so it still finds the event when the
  // edit has just changed its slug.
  auto updated = unwrap(co_await events::load_event_with_stats(state, id));
  co_return http::json(updated.to_json());
}

HandlerResult delete_event(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  // Loaded first so that an error from load_event ends the request before the delete is tried.
  events::EventRow ev = unwrap(co_await events::load_event(state, id));

  unwrap(co_await events::delete_event(state, ev.id));

  nlohmann::json j = nlohmann::json::object();
  j["deleted"] = id;
  co_return http::json(j);
}

HandlerResult rotate_upload_token(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string token = unwrap(co_await events::rotate_upload_token(state, req.param("id")));
  nlohmann::json j = nlohmann::json::object();
  j["upload_token"] = token;
  co_return http::json(j);
}

HandlerResult event_qr_png(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  auto q = http::Query::parse(req, {{"base", http::Query::Type::Str}});
  events::EventRow ev = unwrap(co_await events::load_event(state, id));

  std::string base = state->config.public_app_url;
  // A base from the query is used only if it starts with one of the two schemes, in lower case;
  // any other value is ignored without an error and the configured address stays.
  if (auto b = q.str("base"); b && (b->starts_with("http://") || b->starts_with("https://"))) base = *b;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so a base ending in "//" and the slug "ann" give a text
  // ending in a single "/e/ann/".
  std::string text = base + "/e/" + ev.slug + "/";

  // The job owns its text by move, so it does not depend on this coroutine's locals while it runs
  // elsewhere.
  auto job = [text = std::move(text)] { return events::gallery_qr_png(text); };
  auto png = unwrap(co_await zelvora::rt::spawn_blocking(std::move(job)));
  auto res = http::Response::bytes(std::move(png), "image/png");
  // The image depends on the slug and the configured address, and update_event can change the
  // slug; a stored copy could lead to the old gallery path.
  res.headers.set("cache-control", "no-store");
  co_return res;
}

}  // namespace zelvora_server::api
