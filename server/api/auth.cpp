// The sign-in routes: first-run setup, sign-in and sign-out of the admin screens, the current
// administrator, and the sign-in of non-browser clients (agent sessions).
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/auth/auth.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"

namespace zelvora_server::api {

namespace {

using auth::kAgentSessionMs;
using auth::kWebSessionMs;

using nlohmann::json;

struct LoginReq {
  std::string username;
  std::string password;
};

// Shared by setup, web sign-in and agent sign-in, so the three accept the same body. LoginReq has
// no error state, and the callers do no check of their own.
zelvora::rt::Task<LoginReq> read_login(http::Request& req) {
  auto body = co_await http::read_json(req);
  http::JsonStruct s(body, {"username", "password"});
  LoginReq r;
  r.username = s.required_string("username");
  r.password = s.required_string("password");
  co_return r;
}

}  // namespace

HandlerResult auth_status(StatePtr state, http::Request&) {
  bool has_users = unwrap(co_await auth::has_users(state));
  json j = json::object();
  // True only while no user exists. The route asks for no session, as nobody could have one before
  // setup.
  j["needs_setup"] = !has_users;
  co_return http::json(j);
}

HandlerResult auth_setup(StatePtr state, http::Request& req) {
  LoginReq login = co_await read_login(req);
  // Both texts are moved away here, so login must not be read afterwards; the reply takes the name
  // from signed_in.
  auto signed_in = unwrap(co_await auth::set_up_first_user(state, req.peer.to_string(), std::move(login.username),
                                                           std::move(login.password)));
  json j = json::object();
  j["username"] = signed_in.username;
  auto res = http::json(j);
  // Setup also signs the new user in: the token travels in the cookie, and the body carries just
  // the name.
  set_session_cookie(res, signed_in.token, kWebSessionMs);
  co_return res;
}

HandlerResult auth_login(StatePtr state, http::Request& req) {
  LoginReq login = co_await read_login(req);
  // The session and the cookie below get the same lifetime constant; change both together, or one
  // would outlast the other.
  std::string token = unwrap(co_await auth::sign_in(state, req.peer.to_string(), std::move(login.username),
                                                    std::move(login.password), "web", kWebSessionMs));
  auto res = http::json(json{{"ok", true}});
  set_session_cookie(res, token, kWebSessionMs);
  co_return res;
}

HandlerResult auth_logout(StatePtr state, http::Request& req) {
  // Without a token there is no session to end, but the client still gets its cookie cleared and
  // the same answer.
  if (auto token = token_from_headers(req.headers)) {
    // Nothing to report: an unknown token or a failing delete still ends in a signed-out client.
    (void)co_await auth::end_session(state, std::move(*token));
  }
  co_return with_clear_cookie(http::json(json{{"ok", true}}));
}

HandlerResult auth_me(StatePtr state, http::Request& req) {
  auth::AdminUser user = co_await require_admin(state, req.headers);
  json j = json::object();
  j["username"] = user.username;
  co_return http::json(j);
}

HandlerResult agent_login(StatePtr state, http::Request& req) {
  LoginReq login = co_await read_login(req);
  // Signing in comes first, so the event labels are read only for a client that has a token.
  std::string token = unwrap(co_await auth::sign_in(state, req.peer.to_string(), std::move(login.username),
                                                    std::move(login.password), "agent", kAgentSessionMs));
  auto labels = unwrap(co_await events::labels(state));
  // Starts as an array, so having no events gives [] and not null.
  json list = json::array();
  for (const auto& label : labels) {
    json e = json::object();
    e["id"] = label.id;
    e["slug"] = label.slug;
    e["title"] = label.title;
    list.push_back(std::move(e));
  }
  json j = json::object();
  j["events"] = std::move(list);
  // A duration, not a point in time, and the same constant the session was opened with. The token
  // goes in the body here, and no cookie is set.
  j["expires_in_ms"] = kAgentSessionMs;
  j["token"] = token;
  co_return http::json(j);
}

}  // namespace zelvora_server::api
