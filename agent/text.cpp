/*
 * Checks names against the HTTP token characters and cuts addresses down by plain string search,
 * without validating them.
 */
#include "agent/text.hpp"

#include <cstring>

namespace zelvora_agent::text {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    // strchr also matches the terminating NUL, so zero is ruled out first.
    if (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr) continue;
    return false;
  }
  return true;
}

std::string url_for_display(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // User information sits between the scheme (or the start) and the first "@" of the authority.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t authority_end = url.find('/', start);
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace zelvora_agent::text
