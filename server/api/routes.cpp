/*
 * Binds every path of the server to its handler. build_router fills one Router, wrapping each
 * handler in a closure that shares the server's state, and returns it as a pointer to const, so
 * routes are added only here. Requests that match no route go to serve_index, and exceptions that
 * escape a handler go to error_reply. The two small status handlers, health and meta, are defined
 * here as well.
 */
#include "server/api/routes.hpp"

#include <nlohmann/json.hpp>

#include "server/api/error.hpp"
#include "server/api/handlers.hpp"
#include "server/http/extract.hpp"

namespace zelvora_server::api {

// Reads neither the state nor the request, so the answer does not depend on the database or the
// face models.
HandlerResult health(StatePtr, http::Request&) { co_return http::Response::json_text("{\"ok\":true}"); }

HandlerResult meta(StatePtr state, http::Request&) {
  // Fetched once, so the null test and is_ready look at the same slot; a null slot reads as not
  // ready.
  auto slot = state->face.get();
  nlohmann::json j = nlohmann::json::object();
  j["face_ready"] = slot && slot->is_ready();
  j["version"] = VERSION;
  co_return http::json(j);
}

std::shared_ptr<const http::Router> build_router(StatePtr state) {
  auto r = std::make_shared<http::Router>();
  // Binds a handler of signature (StatePtr, Request&) to this server's state.
  auto h = [state](HandlerResult (*fn)(StatePtr, http::Request&)) {
    // The state is captured by value, so each route keeps it alive. The request is passed by
    // reference into a coroutine, so it must outlive the returned task.
    return [state, fn](http::Request& req) { return fn(state, req); };
  };
  r->get("/api/health", h(health));
  r->get("/api/meta", h(meta));
  r->get("/api/manifest", h(manifest));
  r->get("/api/auth/status", h(auth_status));
  r->post("/api/auth/setup", h(auth_setup));
  r->post("/api/auth/login", h(auth_login));
  r->post("/api/auth/logout", h(auth_logout));
  r->get("/api/auth/me", h(auth_me));
  r->post("/api/agent/login", h(agent_login));
  r->get("/api/events", h(list_events));
  r->post("/api/events", h(create_event));
  // The name in braces is the one handlers pass to req.param, so renaming it means changing both
  // places.
  r->get("/api/events/{id}", h(get_event));
  r->patch("/api/events/{id}", h(update_event));
  r->del("/api/events/{id}", h(delete_event));
  r->post("/api/events/{id}/token", h(rotate_upload_token));
  r->get("/api/events/{id}/qr.png", h(event_qr_png));
  r->get("/api/events/{id}/photos", h(list_photos));
  r->post("/api/events/{id}/photos", h(upload_photos));
  r->get("/api/events/{id}/download.zip", h(download_event_zip));
  r->del("/api/photos/{id}", h(delete_photo));
  r->get("/api/photos/{id}/file", h(photo_file));
  r->get("/api/g/{slug}/info", h(guest_info));
  r->post("/api/g/{slug}/unlock", h(guest_unlock));
  r->get("/api/g/{slug}/summary", h(guest_summary));
  r->get("/api/g/{slug}/photos", h(guest_photos));
  r->post("/api/g/{slug}/faces/search", h(guest_face_search));
  r->post("/api/g/{slug}/faces/download", h(guest_faces_download));
  r->get("/assets/{*path}", h(serve_asset));
  r->get("/favicon.svg", h(serve_favicon));
  r->fallback(h(serve_index));
  r->on_error(error_reply);
  return r;
}

}  // namespace zelvora_server::api
