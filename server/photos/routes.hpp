// The route handlers of the photos module, named in the route table (app/routes.cpp).
#pragma once

#include "server/app/handler.hpp"

namespace zelvora_server::photos {

HandlerResult list_photos(StatePtr state, http::Request& req);
HandlerResult upload_photos(StatePtr state, http::Request& req);
HandlerResult delete_photo(StatePtr state, http::Request& req);
HandlerResult photo_file(StatePtr state, http::Request& req);

}  // namespace zelvora_server::photos
