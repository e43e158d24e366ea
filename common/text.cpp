/*
 * Reads text one UTF-8 character at a time: decode_utf8 takes an index, moves it past what it read
 * and returns the code point or INVALID_CHAR. Validation, trimming, counting and prefix cutting
 * are loops over it, so they agree on where characters begin. The caller must keep the index below
 * the view's size, since the first byte is read unchecked. Trimmed views point into the caller's
 * bytes and must not outlive them.
 */
#include "common/text.hpp"

namespace zelvora::text {

namespace {

// Length of the longest prefix of s[i..] that could still begin a valid sequence (at least 1):
// each such maximal prefix becomes one replacement character.
size_t invalid_run(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  // Only the second byte can have a narrowed range: after E0 or F0 the raised lo excludes overlong
  // forms, after ED the lowered hi excludes surrogates, and after F4 it excludes values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
  else return 1;
  size_t k = 1;
  // For E2 82 41, need is 3: 82 passes, 41 is no continuation byte, so k stops at 2 and 41 is
  // decoded afresh.
  for (; k < need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
  }
  return k;
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return INVALID_CHAR;
  }
  if (s.size() - i < len) {
    ++i;
    return INVALID_CHAR;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return INVALID_CHAR;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The bit patterns alone still admit bad values: E0 80 80 assembles to 0, below the min of
  // 0x800, and is refused as overlong.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return INVALID_CHAR;
  }
  i += len;
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (decode_utf8(s, i) == INVALID_CHAR) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    if (decode_utf8(bytes, i) != INVALID_CHAR) {
      out.append(bytes.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      // decode_utf8 moved on by one byte only, so i is set again from start; otherwise a truncated
      // sequence would yield one replacement per byte.
      i = start + invalid_run(bytes, start);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_view(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    char32_t c = decode_utf8(s, next);
    if (c == INVALID_CHAR || !is_unicode_space(c)) break;
    begin = next;
  }
  // Scan forward for the end of the last non-space character: stepping backwards through UTF-8
  // would have to re-validate sequences anyway.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    char32_t c = decode_utf8(s, i);
    // Inner spaces are kept once a later character moves end beyond them; with nothing but spaces,
    // end stays at begin and the view is empty.
    if (c == INVALID_CHAR || !is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) decode_utf8(s, i);
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) decode_utf8(s, i);
  return std::string(s.substr(0, i));
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zelvora::text
