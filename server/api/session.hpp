// The request headers that carry credentials, and the cookies the server sets: the bearer token of
// `authorization`, the cookies of a request, the administrator's session (who is signed in, the
// session cookie) and a gallery's PIN cookie.
//
// Thread-safety: the plain functions may be called from any thread.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/handler.hpp"
#include "server/auth/auth.hpp"
#include "server/events/events.hpp"

namespace zelvora_server::api {

// The cookie that carries an administrator's session token in a browser.
inline constexpr std::string_view kSessionCookie = "zelvora_session";

// The token of the first `authorization` header when it begins with "Bearer " (case-sensitive);
// the token is trimmed and may be empty.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers);

// Name → value of every `cookie` header in arrival order; a later occurrence of a name wins.
// Headers with bytes outside visible ASCII and tab are ignored entirely.
std::map<std::string, std::string> parse_cookies(const boost::beast::http::fields& headers);

// The session token of the request: the bearer token when the authorization header carries one,
// else the zelvora_session cookie, else nothing.
std::optional<std::string> token_from_headers(const http::Fields& headers);

// The signed-in administrator, or throws AppError 401 "not signed in" / "invalid or expired
// session".
zelvora::rt::Task<auth::AdminUser> require_admin(const StatePtr& state, const http::Fields& headers);
// True exactly when require_admin would succeed; never throws.
zelvora::rt::Task<bool> is_admin(const StatePtr& state, const http::Fields& headers);

void set_session_cookie(http::Response& res, const std::string& token, int64_t lifetime_ms);
http::Response with_clear_cookie(http::Response res);

// The name of the PIN cookie of the gallery of `event_id`: "zvpin_" followed by the first 12 ASCII
// letters and digits of the id.
std::string pin_cookie_name(std::string_view event_id);
// The value of the PIN cookie of the gallery of `event_id`, when the request carries one.
std::optional<std::string> pin_cookie(const http::Fields& headers, std::string_view event_id);
// The "set-cookie" value that unlocks the gallery of `event_id` with the given cookie value.
std::string pin_cookie_header(std::string_view event_id, std::string_view value);
// Throws AppError 401 "event PIN required" unless the request may see the event's gallery.
void require_pin(const Config& config, const events::EventRow& event, const http::Fields& headers);

}  // namespace zelvora_server::api
