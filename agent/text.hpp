// Small text helpers shared by the agent's modules.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zelvora_agent::text {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text. Bytes that do
// not form valid UTF-8 are never taken for white space.
std::string_view trim_unicode(std::string_view s);

// Removes every trailing "/".
std::string_view strip_trailing_slashes(std::string_view s);

// Reads bytes as UTF-8, putting U+FFFD in place of each maximal invalid sequence.
std::string utf8_lossy(std::string_view bytes);

// An address as it may be printed or put into an error: without user information, query string
// and fragment, which carry secrets (the tunnel token, a sign-in state key, a password).
std::string url_for_display(std::string_view url);

// HTTP token characters (method names, header names).
bool is_token(std::string_view s);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

}  // namespace zelvora_agent::text
