// The route handlers of the zip module, named in the route table (app/routes.cpp).
#pragma once

#include "server/app/handler.hpp"

namespace zelvora_server::zip {

HandlerResult download_event_zip(StatePtr state, http::Request& req);

}  // namespace zelvora_server::zip
