/*
 * Pulls credentials out of a request's header fields, matching header names in any letter case and
 * copying the results, so they outlive the request. An unreadable value ends the bearer search but
 * only skips that one cookie header.
 */
#include "server/auth/headers.hpp"

#include <boost/beast/core/string.hpp>

#include "server/util/text.hpp"

namespace zelvora_server::auth {

namespace {

// Header values that are not plain visible ASCII (plus tab) are treated as unreadable, the same
// way for every credential header.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bearer_token(const boost::beast::http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "authorization")) continue;
    std::string_view v = f.value();
    if (!is_visible_ascii(v)) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    // The first authorization header decides: another scheme returns nothing, without trying later
    // ones. Once the prefix matches, the value has at least 7 characters, so the substr below
    // cannot throw.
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
        // Splits at the first '=' only: "a=b=c" stores "b=c" under "a". A piece without '=' is
        // dropped, such as the empty one after a trailing ';'.
        out[std::string(util::trim_view(piece.substr(0, eq)))] = std::string(util::trim_view(piece.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return out;
}

}  // namespace zelvora_server::auth
