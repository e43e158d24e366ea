// The route handlers of the guest module, named in the route table (app/routes.cpp).
#pragma once

#include "server/app/handler.hpp"

namespace zelvora_server::guest {

HandlerResult guest_info(StatePtr state, http::Request& req);
HandlerResult guest_unlock(StatePtr state, http::Request& req);
HandlerResult guest_summary(StatePtr state, http::Request& req);
HandlerResult guest_photos(StatePtr state, http::Request& req);
HandlerResult guest_face_search(StatePtr state, http::Request& req);
HandlerResult guest_faces_download(StatePtr state, http::Request& req);

}  // namespace zelvora_server::guest
