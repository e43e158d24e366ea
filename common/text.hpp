// Text helpers of the shared base of the server, the agent and the desktop: UTF-8 decoding and
// checking, the Unicode White_Space property and trimming, ASCII lowercasing. Texts are UTF-8;
// where a helper decodes text, a byte that does not start a valid UTF-8 sequence counts as one
// character of its own that is neither a letter nor white space.
//
// None of these fail. Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvora::text {

// Decodes the character starting at s[i] and advances i past it. An invalid or truncated sequence
// yields `INVALID_CHAR` and advances by one byte. Strict UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline constexpr char32_t INVALID_CHAR = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view s, size_t& i);

// True when every byte belongs to a valid sequence (strict, as decode_utf8).
bool is_valid_utf8(std::string_view s);

// Reads bytes as UTF-8, putting U+FFFD in place of each maximal invalid sequence (the longest
// prefix that could still have begun a valid one, or a single byte).
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends. Bytes that do not form valid UTF-8 are never taken
// for white space.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);

// Number of Unicode scalar values (an invalid byte counts as one).
size_t char_count(std::string_view s);
// The first `n` characters, never cutting inside one.
std::string first_chars(std::string_view s, size_t n);

// Removes every trailing "/".
std::string_view strip_trailing_slashes(std::string_view s);

// ASCII letters A-Z lowercased; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

}  // namespace zelvora::text
