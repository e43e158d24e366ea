#include "agent/base64.hpp"

#include <array>
#include <cstdint>

namespace zelvora_agent::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

std::string symbol_error(const char* what, unsigned char c, size_t offset) {
  return std::string("invalid base64: ") + what + " " + std::to_string(c) + " at offset " +
         std::to_string(offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

zelvora::Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return zelvora::Error("invalid base64: length " + std::to_string(text.size()) +
                          " is not a multiple of 4 (padding missing?)");
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t data_len = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int8_t v = kReverse[c];
    if (v < 0) {
      if (c == '=') return zelvora::Error("invalid base64: padding inside the text at offset " + std::to_string(i));
      return zelvora::Error(symbol_error("symbol", c, i));
    }
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Three symbols carry 18 bits for two bytes, two symbols 12 bits for one byte: the leftover bits
  // must be zero, or another text would decode to the same bytes.
  if (pad > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return zelvora::Error(symbol_error("non-canonical last symbol", static_cast<unsigned char>(text[data_len - 1]),
                                       data_len - 1));
  }
  return out;
}

}  // namespace zelvora_agent::base64
