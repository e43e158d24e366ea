// Small helpers shared by every server module: identifiers, times, secure random text, hashes,
// slugs, the request headers that carry credentials, and a few Unicode text operations.
//
// None of these fail. Texts are UTF-8; where a helper decodes text, a byte that does not start a
// valid UTF-8 sequence counts as one character of its own that is neither a letter nor white space.
//
// Thread-safety: every function here may be called from any thread without outside locking.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvora_server::util {

// A new UUID version 7 in the lowercase 8-4-4-4-12 form. Ids made by one process are strictly
// increasing (as text and as numbers) in the order they were made, from any mix of threads.
std::string new_id();

// Current UTC time in milliseconds since the Unix epoch.
int64_t now_ms();

// Fills `out` from the system's secure random source (getrandom). Never fails: a system without
// any secure source cannot run this server safely, so the process aborts instead.
void fill_random(std::span<uint8_t> out);

// 32 secure random bytes as 64 lowercase hexadecimal characters.
std::string random_token();

// `n` characters drawn uniformly from "abcdefghjkmnpqrstuvwxyz23456789".
std::string random_suffix(size_t n);
inline constexpr std::string_view SUFFIX_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";

// Two lowercase hexadecimal digits per byte.
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);

// BLAKE3 of the bytes as 64 lowercase hexadecimal characters: the content hash of a photo file.
std::string blake3_hex(std::span<const uint8_t> bytes);

// BLAKE3 of the text a, "|", b as hexadecimal. Not injective in (a, b) — ("x|y", "") and
// ("x", "y|") agree — which is harmless because callers always pass the fixed server secret as a.
std::string keyed_hash(std::string_view a, std::string_view b);

// A slug of at most 40 characters, never empty: the ASCII letters and digits of each white-space
// separated word, lowercased, words joined by "-"; "event" when nothing is left.
std::string slugify(std::string_view text);

// The token of the first `authorization` header when it begins with "Bearer " (case-sensitive);
// the token is trimmed and may be empty.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers);

// Name → value of every `cookie` header in arrival order; a later occurrence of a name wins.
// Headers with bytes outside visible ASCII and tab are ignored entirely.
std::map<std::string, std::string> parse_cookies(const boost::beast::http::fields& headers);

// "zvpin_" followed by the first 12 ASCII letters and digits of the text.
std::string pin_cookie_name(std::string_view text);

// Compares without an early exit, so that the time taken does not reveal where secrets differ
// (only whether the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

// --- Unicode text ---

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
