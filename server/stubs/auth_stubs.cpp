// Placeholders answering 501 until the module's handlers are written; the module replaces this file.
#include "server/handlers.hpp"

namespace zelvora_server::auth {

// Each handler here is a coroutine that finishes at its first statement with a plain text 501.
// None reads the state or the request, so they share nothing and need no order of calls.
HandlerResult auth_status(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult auth_setup(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// The request is unnamed because it is not read: right and wrong credentials get the same 501.
HandlerResult auth_login(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult auth_logout(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult auth_me(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// An ordinary strong definition, so a second one linked beside it is a duplicate symbol error.
HandlerResult agent_login(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

}  // namespace zelvora_server::auth
