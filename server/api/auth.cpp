// The sign-in routes: first-run setup, sign-in and sign-out of the admin screens, the current
// administrator, and the sign-in of non-browser clients (agent sessions).
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/auth/auth.hpp"
#include "server/http/extract.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::api {

namespace {

using auth::kAgentSessionMs;
using auth::kWebSessionMs;

using nlohmann::json;

struct LoginReq {
  std::string username;
  std::string password;
};

zelvora::rt::Task<LoginReq> read_login(http::Request& req) {
  auto body = co_await http::read_json(req);
  http::JsonStruct s(body, {"username", "password"});
  LoginReq r;
  r.username = s.required_string("username");
  r.password = s.required_string("password");
  co_return r;
}

zelvora::rt::Task<int64_t> count_users(const StatePtr& state) {
  auto row = co_await state->pool->query_opt("SELECT COUNT(*) FROM users");
  auto r = unwrap(std::move(row));
  co_return unwrap(r->i64(0));
}

// The id of the user whose name (trimmed) and password (as sent) match, or 401.
zelvora::rt::Task<std::string> check_credentials(const StatePtr& state, const LoginReq& login) {
  std::vector<db::Value> params{util::trim(login.username)};
  auto row = co_await state->pool->query_opt("SELECT id, password_hash FROM users WHERE username = ?1",
                                             std::move(params));
  auto r = unwrap(std::move(row));
  std::optional<std::string> id, phc;
  if (r) {
    id = unwrap(r->text("id"));
    phc = unwrap(r->text("password_hash"));
  }
  bool ok = co_await auth::verify_password_blocking(std::move(phc), login.password);
  if (!ok || !id) throw AppError::unauthorized("invalid username or password");
  co_return std::move(*id);
}

}  // namespace

HandlerResult auth_status(StatePtr state, http::Request&) {
  int64_t n = co_await count_users(state);
  json j = json::object();
  j["needs_setup"] = n == 0;
  co_return http::json(j);
}

HandlerResult auth_setup(StatePtr state, http::Request& req) {
  LoginReq login = co_await read_login(req);
  static constexpr const char* kExists = "an admin account already exists — sign in instead";
  if (co_await count_users(state) > 0) throw AppError::forbidden(kExists);
  std::string name = util::trim(login.username);
  if (util::char_count(name) < 3) throw AppError::bad_request("username must be at least 3 characters");
  if (util::char_count(login.password) < 6) throw AppError::bad_request("password must be at least 6 characters");

  std::string id = util::new_id();
  auto hash = co_await auth::hash_password_blocking(login.password);
  if (!hash) throw AppError::internal(std::move(hash).error());
  // The emptiness check and the insert are one statement: of two first-run requests at the same
  // moment only one creates an account, the other gets the same 403 as a late one.
  std::vector<db::Value> params{id, name, std::move(hash).value(), util::now_ms()};
  auto inserted = co_await state->pool->exec(
      "INSERT INTO users(id, username, password_hash, created_at) SELECT ?1,?2,?3,?4 "
      "WHERE NOT EXISTS (SELECT 1 FROM users)",
      std::move(params));
  if (unwrap(std::move(inserted)) == 0) throw AppError::forbidden(kExists);

  std::string token = unwrap(co_await auth::create_session(state, id, "web", kWebSessionMs));
  json j = json::object();
  j["username"] = name;
  auto res = http::json(j);
  set_session_cookie(res, token, kWebSessionMs);
  co_return res;
}

HandlerResult auth_login(StatePtr state, http::Request& req) {
  LoginReq login = co_await read_login(req);
  std::string id = co_await check_credentials(state, login);
  std::string token = unwrap(co_await auth::create_session(state, id, "web", kWebSessionMs));
  auto res = http::json(json{{"ok", true}});
  set_session_cookie(res, token, kWebSessionMs);
  co_return res;
}

HandlerResult auth_logout(StatePtr state, http::Request& req) {
  if (auto token = token_from_headers(req.headers)) {
    // Nothing to report: an unknown token or a failing delete still ends in a signed-out client.
    std::vector<db::Value> params{auth::token_hash(*token)};
    (void)co_await state->pool->exec("DELETE FROM sessions WHERE token = ?1", std::move(params));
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
  std::string id = co_await check_credentials(state, login);
  std::string token = unwrap(co_await auth::create_session(state, id, "agent", kAgentSessionMs));
  auto rows = unwrap(co_await state->pool->query("SELECT id, title, slug FROM events ORDER BY created_at DESC"));
  json events = json::array();
  for (const auto& row : rows) {
    json e = json::object();
    e["id"] = unwrap(row.text("id"));
    e["slug"] = unwrap(row.text("slug"));
    e["title"] = unwrap(row.text("title"));
    events.push_back(std::move(e));
  }
  json j = json::object();
  j["events"] = std::move(events);
  j["expires_in_ms"] = kAgentSessionMs;
  j["token"] = token;
  co_return http::json(j);
}

}  // namespace zelvora_server::api
