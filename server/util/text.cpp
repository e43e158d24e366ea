#include "server/util/text.hpp"

namespace zelvora_server::util {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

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

}  // namespace zelvora_server::util
