/*
 * Connects each URL to its handler through one small adapter. Handlers take the server state and
 * the request, while the router calls them with the request alone, so build_router wraps each
 * handler in a closure that supplies the state. The table is filled once and returned as pointer
 * to const, so callers cannot add routes through it. A new endpoint needs a line here as well as
 * its handler.
 */
#include "server/app/routes.hpp"

#include <nlohmann/json.hpp>

#include "server/app/banner.hpp"
#include "server/auth/routes.hpp"
#include "server/events/routes.hpp"
#include "server/guest/routes.hpp"
#include "server/http/extract.hpp"
#include "server/photos/routes.hpp"
#include "server/web_assets/assets.hpp"
#include "server/zip/routes.hpp"

namespace zelvora_server::app {

// Uses neither the state nor the request, so it answers the same whether or not the face engine
// has loaded.
HandlerResult health(StatePtr, http::Request&) { co_return http::Response::json_text("{\"ok\":true}"); }

HandlerResult meta(StatePtr state, http::Request&) {
  auto slot = state->face.get();
  nlohmann::json j = nlohmann::json::object();
  // The slot may be null, so it is tested before is_ready is called; a null slot reports false and
  // not an error.
  j["face_ready"] = slot && slot->is_ready();
  j["version"] = VERSION;
  co_return http::json(j);
}

std::shared_ptr<const http::Router> build_router(StatePtr state) {
  auto r = std::make_shared<http::Router>();
  // Binds a handler of signature (StatePtr, Request&) to this server's state.
  auto h = [state](HandlerResult (*fn)(StatePtr, http::Request&)) {
    // The closure copies the state and the function pointer, because it outlives both h and this
    // call. The state is passed on by value, so the handler's coroutine holds its own copy while
    // suspended; the request is only referenced and must outlive the handler.
    return [state, fn](http::Request& req) { return fn(state, req); };
  };
  r->get("/api/health", h(health));
  r->get("/api/meta", h(meta));
  r->get("/api/manifest", h(events::manifest));
  r->get("/api/auth/status", h(auth::auth_status));
  r->post("/api/auth/setup", h(auth::auth_setup));
  r->post("/api/auth/login", h(auth::auth_login));
  r->post("/api/auth/logout", h(auth::auth_logout));
  r->get("/api/auth/me", h(auth::auth_me));
  r->post("/api/agent/login", h(auth::agent_login));
  r->get("/api/events", h(events::list_events));
  r->post("/api/events", h(events::create_event));
  r->get("/api/events/{id}", h(events::get_event));
  r->patch("/api/events/{id}", h(events::update_event));
  r->del("/api/events/{id}", h(events::delete_event));
  r->post("/api/events/{id}/token", h(events::rotate_upload_token));
  r->get("/api/events/{id}/qr.png", h(events::event_qr_png));
  r->get("/api/events/{id}/photos", h(photos::list_photos));
  r->post("/api/events/{id}/photos", h(photos::upload_photos));
  r->get("/api/events/{id}/download.zip", h(zip::download_event_zip));
  r->del("/api/photos/{id}", h(photos::delete_photo));
  r->get("/api/photos/{id}/file", h(photos::photo_file));
  r->get("/api/g/{slug}/info", h(guest::guest_info));
  r->post("/api/g/{slug}/unlock", h(guest::guest_unlock));
  r->get("/api/g/{slug}/summary", h(guest::guest_summary));
  r->get("/api/g/{slug}/photos", h(guest::guest_photos));
  r->post("/api/g/{slug}/faces/search", h(guest::guest_face_search));
  r->post("/api/g/{slug}/faces/download", h(guest::guest_faces_download));
  r->get("/assets/{*path}", h(web_assets::serve_asset));
  r->get("/favicon.svg", h(web_assets::serve_favicon));
  r->fallback(h(web_assets::serve_index));
  return r;
}

}  // namespace zelvora_server::app
