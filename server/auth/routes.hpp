// The route handlers of the auth module, named in the route table (app/routes.cpp).
#pragma once

#include "server/app/handler.hpp"

namespace zelvora_server::auth {

HandlerResult auth_status(StatePtr state, http::Request& req);
HandlerResult auth_setup(StatePtr state, http::Request& req);
HandlerResult auth_login(StatePtr state, http::Request& req);
HandlerResult auth_logout(StatePtr state, http::Request& req);
HandlerResult auth_me(StatePtr state, http::Request& req);
HandlerResult agent_login(StatePtr state, http::Request& req);

}  // namespace zelvora_server::auth
