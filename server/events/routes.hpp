// The route handlers of the events module, named in the route table (app/routes.cpp).
#pragma once

#include "server/app/handler.hpp"

namespace zelvora_server::events {

HandlerResult manifest(StatePtr state, http::Request& req);
HandlerResult list_events(StatePtr state, http::Request& req);
HandlerResult create_event(StatePtr state, http::Request& req);
HandlerResult get_event(StatePtr state, http::Request& req);
HandlerResult update_event(StatePtr state, http::Request& req);
HandlerResult delete_event(StatePtr state, http::Request& req);
HandlerResult rotate_upload_token(StatePtr state, http::Request& req);
HandlerResult event_qr_png(StatePtr state, http::Request& req);

}  // namespace zelvora_server::events
