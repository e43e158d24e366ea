// Text: slugs, the PIN cookie's name, and the few Unicode operations the server needs. Texts are
// UTF-8; where a helper decodes text, a byte that does not start a valid UTF-8 sequence counts as
// one character of its own that is neither a letter nor white space.
//
// None of these fail. Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvora_server::util {

// A slug of at most 40 characters, never empty: the ASCII letters and digits of each white-space
// separated word, lowercased, words joined by "-"; "event" when nothing is left.
std::string slugify(std::string_view text);

// "zvpin_" followed by the first 12 ASCII letters and digits of the text.
std::string pin_cookie_name(std::string_view text);

// ASCII letters A-Z lowercased; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);
// Number of Unicode scalar values.
size_t char_count(std::string_view s);
// The first `n` characters, never cutting inside one.
std::string first_chars(std::string_view s, size_t n);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes the character starting at s[i] and advances i past it. An invalid or truncated sequence
// yields `INVALID_CHAR` and advances by one byte.
inline constexpr char32_t INVALID_CHAR = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view s, size_t& i);

}  // namespace zelvora_server::util
