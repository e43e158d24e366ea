// Text of the server's own: slugs. The general helpers (UTF-8, Unicode
// white space, ASCII lowercasing) are the shared base's (common/text.hpp); they are named here too,
// so that the server's code reaches every text helper as util::.
//
// None of these fail. Thread-safety: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace zelvora_server::util {

using zelvora::text::ascii_lower;
using zelvora::text::char_count;
using zelvora::text::decode_utf8;
using zelvora::text::first_chars;
using zelvora::text::INVALID_CHAR;
using zelvora::text::is_unicode_space;
using zelvora::text::is_valid_utf8;
using zelvora::text::trim;
using zelvora::text::trim_view;

// A slug of at most 40 characters, never empty: the ASCII letters and digits of each white-space
// separated word, lowercased, words joined by "-"; "event" when nothing is left.
std::string slugify(std::string_view text);

}  // namespace zelvora_server::util
