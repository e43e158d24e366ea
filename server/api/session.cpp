/*
 * Reads credentials out of request headers and writes the cookies that carry them; nothing is kept
 * between calls. Session checks go through token_from_headers, which tries the bearer token and
 * then the session cookie, and hand the result to the auth functions. PIN checks go from
 * require_pin through pin_cookie to events::pin_unlocked. The reader and the writer of a PIN
 * cookie both take its name from pin_cookie_name, so they must keep sharing it.
 */
#include "server/api/session.hpp"

#include <boost/beast/core/string.hpp>

#include "server/util/crypto.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::api {

namespace {

// Header values that are not plain visible ASCII (plus tab) are treated as unreadable, the same
// way for every credential header.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

constexpr int64_t kPinCookieSeconds = 2592000;  // 30 days

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Only the first authorization header counts: if it is unreadable or has another scheme, the
// search ends there. "Bearer  abc " gives "abc", while "Bearer " gives an empty string, which is
// still a value and not nullopt.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "authorization")) continue;
    std::string_view v = f.value();
    if (!is_visible_ascii(v)) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    if (v.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(util::trim_view(v.substr(prefix.size())));
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_cookies(const boost::beast::http::fields& headers) {
  std::map<std::string, std::string> out;
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "cookie")) continue;
    std::string_view v = f.value();
    if (!is_visible_ascii(v)) continue;
    while (true) {
      size_t semi = v.find(';');
      std::string_view piece = v.substr(0, semi);
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        // Splitting at the first '=' keeps later ones in the value: "a=1; b=2=3; c" gives a → "1"
        // and b → "2=3", and c is dropped for having no '='.
        out[std::string(util::trim_view(piece.substr(0, eq)))] = std::string(util::trim_view(piece.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return out;
}

std::optional<std::string> token_from_headers(const http::Fields& headers) {
  // A bearer token that is present but empty is returned too, so the cookie is then not consulted.
  if (auto bearer = bearer_token(headers)) return bearer;
  auto cookies = parse_cookies(headers);
  auto it = cookies.find(std::string(kSessionCookie));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

// The state and the headers are held by reference across the await, so the caller must keep both
// alive until the task ends.
zelvora::rt::Task<auth::AdminUser> require_admin(const StatePtr& state, const http::Fields& headers) {
  co_return unwrap(co_await auth::admin_for_token(state, token_from_headers(headers)));
}

zelvora::rt::Task<bool> is_admin(const StatePtr& state, const http::Fields& headers) {
  auto token = token_from_headers(headers);
  if (!token) co_return false;
  auto user = co_await auth::session_user(state, std::move(*token));
  co_return user.has_value();
}

void set_session_cookie(http::Response& res, const std::string& token, int64_t lifetime_ms) {
  // Max-Age is in whole seconds, rounded down: 90500 ms becomes 90, and anything under 1000 ms
  // becomes 0, which makes the browser drop the cookie at once.
  res.append_header("set-cookie", std::string(kSessionCookie) + "=" + token +
                                      "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" +
                                      std::to_string(lifetime_ms / 1000));
}

http::Response with_clear_cookie(http::Response res) {
  // Name and path must match those of set_session_cookie, or the browser would keep the old cookie
  // beside this one.
  res.append_header("set-cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  return res;
}

std::string pin_cookie_name(std::string_view event_id) {
  std::string out = "zvpin_";
  size_t kept = 0;
  for (char c : event_id) {
    // The limit counts kept characters, not those read: "3f2a-91bc-77de-10" gives
    // "zvpin_3f2a91bc77de".
    if (kept == 12) break;
    if (is_ascii_alnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
      ++kept;
    }
  }
  return out;
}

std::optional<std::string> pin_cookie(const http::Fields& headers, std::string_view event_id) {
  auto cookies = parse_cookies(headers);
  auto it = cookies.find(pin_cookie_name(event_id));
  if (it == cookies.end()) return std::nullopt;
  return std::move(it->second);
}

std::string pin_cookie_header(std::string_view event_id, std::string_view value) {
  return pin_cookie_name(event_id) + "=" + std::string(value) +
         "; Path=/; SameSite=Lax; Max-Age=" + std::to_string(kPinCookieSeconds);
}

void require_pin(const Config& config, const events::EventRow& event, const http::Fields& headers) {
  if (!events::pin_unlocked(config, event, pin_cookie(headers, event.id))) {
    throw AppError::unauthorized("event PIN required");
  }
}

}  // namespace zelvora_server::api
