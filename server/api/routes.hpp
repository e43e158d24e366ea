// The route table: every URL of the server and the web front end in one place, with the handler
// that answers it (handlers.hpp), and the two routes of the server itself (/api/health, /api/meta).
#pragma once

#include <memory>

#include "server/api/handler.hpp"
#include "server/http/router.hpp"

namespace zelvora_server::api {

// Every route of the server and the web front end, with the GET fallback.
std::shared_ptr<const http::Router> build_router(StatePtr state);

HandlerResult health(StatePtr state, http::Request& req);
HandlerResult meta(StatePtr state, http::Request& req);

}  // namespace zelvora_server::api
