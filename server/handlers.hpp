// The request handlers of the route table (build_router in lib.cpp), grouped by the module that
// defines them. Every handler receives the shared server state and the request; its errors are
// AppErrors (and Rejections from the extractors), which the router turns into replies.
#pragma once

#include "server/http/message.hpp"
#include "server/state.hpp"

namespace zelvora_server {

using HandlerResult = zelvora::rt::Task<http::Response>;

namespace auth {
HandlerResult auth_status(StatePtr state, http::Request& req);
HandlerResult auth_setup(StatePtr state, http::Request& req);
HandlerResult auth_login(StatePtr state, http::Request& req);
HandlerResult auth_logout(StatePtr state, http::Request& req);
HandlerResult auth_me(StatePtr state, http::Request& req);
HandlerResult agent_login(StatePtr state, http::Request& req);
}  // namespace auth

namespace events {
HandlerResult manifest(StatePtr state, http::Request& req);
HandlerResult list_events(StatePtr state, http::Request& req);
HandlerResult create_event(StatePtr state, http::Request& req);
HandlerResult get_event(StatePtr state, http::Request& req);
HandlerResult update_event(StatePtr state, http::Request& req);
HandlerResult delete_event(StatePtr state, http::Request& req);
HandlerResult rotate_upload_token(StatePtr state, http::Request& req);
HandlerResult event_qr_png(StatePtr state, http::Request& req);
}  // namespace events

namespace photos {
HandlerResult list_photos(StatePtr state, http::Request& req);
HandlerResult upload_photos(StatePtr state, http::Request& req);
HandlerResult download_event_zip(StatePtr state, http::Request& req);
HandlerResult delete_photo(StatePtr state, http::Request& req);
HandlerResult photo_file(StatePtr state, http::Request& req);
}  // namespace photos

namespace guest {
HandlerResult guest_info(StatePtr state, http::Request& req);
HandlerResult guest_unlock(StatePtr state, http::Request& req);
HandlerResult guest_summary(StatePtr state, http::Request& req);
HandlerResult guest_photos(StatePtr state, http::Request& req);
HandlerResult guest_face_search(StatePtr state, http::Request& req);
HandlerResult guest_faces_download(StatePtr state, http::Request& req);
}  // namespace guest

}  // namespace zelvora_server
