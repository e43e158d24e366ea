#include "server/util/text.hpp"

namespace zelvora_server::util {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string slugify(std::string_view text) {
  constexpr size_t MAX_LEN = 40;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;  // a word without letters or digits adds no separator
    if (!out.empty()) out.push_back('-');
    out += word;
    word.clear();
  };
  size_t i = 0;
  while (i < text.size() && out.size() < MAX_LEN) {
    size_t start = i;
    char32_t c = decode_utf8(text, i);
    if (c != INVALID_CHAR && is_unicode_space(c)) {
      flush();
    } else if (i - start == 1 && is_ascii_alnum(static_cast<unsigned char>(text[start])) &&
               word.size() < MAX_LEN) {  // no word can contribute more than the whole slug
      word.push_back(ascii_lower(text[start]));
    }
  }
  flush();
  if (out.size() > MAX_LEN) out.resize(MAX_LEN);
  if (out.empty()) return "event";
  return out;
}

std::string pin_cookie_name(std::string_view text) {
  std::string out = "zvpin_";
  size_t kept = 0;
  for (char c : text) {
    if (kept == 12) break;
    if (is_ascii_alnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
      ++kept;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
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
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return INVALID_CHAR;
  }
  i += len;
  return c;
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

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (decode_utf8(s, i) == INVALID_CHAR) return false;
  }
  return true;
}

}  // namespace zelvora_server::util
