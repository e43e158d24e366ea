// The request headers that carry credentials: the bearer token of `authorization` and the cookies.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <map>
#include <optional>
#include <string>

namespace zelvora_server::auth {

// The token of the first `authorization` header when it begins with "Bearer " (case-sensitive);
// the token is trimmed and may be empty.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers);

// Name → value of every `cookie` header in arrival order; a later occurrence of a name wins.
// Headers with bytes outside visible ASCII and tab are ignored entirely.
std::map<std::string, std::string> parse_cookies(const boost::beast::http::fields& headers);

}  // namespace zelvora_server::auth
