// The agent's text helpers: HTTP tokens and addresses fit to show. The general helpers (UTF-8,
// Unicode white space, ASCII lowercasing, trailing slashes) are the shared base's
// (common/text.hpp); they are named here too, so that the agent's code reaches them as text::.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace zelvora_agent::text {

using zelvora::text::ascii_lower;
using zelvora::text::strip_trailing_slashes;
using zelvora::text::trim_view;
using zelvora::text::utf8_lossy;

// An address as it may be printed or put into an error: without user information, query string
// and fragment, which carry secrets (the tunnel token, a sign-in state key, a password).
std::string url_for_display(std::string_view url);

// HTTP token characters (method names, header names).
bool is_token(std::string_view s);

}  // namespace zelvora_agent::text
