/*
 * Converts between raw bytes and padded base64 text with two tables built at compile time, the
 * alphabet and its inverse. Encoding packs three bytes into a 24-bit word and cuts it into four
 * symbols. Decoding sets the padding aside, takes whole groups in a fast loop and leaves the
 * remainder, or a group with a bad symbol, to a slower loop that can tell which symbol failed and
 * where.
 */
#include "agent/base64.hpp"

#include <array>
#include <cstdint>

namespace zelvora_agent::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, "=" included, so decode needs only a sign test to
// spot a bad symbol.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

// The symbol is printed as its decimal code, so a space shows as 32 and control bytes stay
// readable.
std::string symbol_error(const char* what, unsigned char c, size_t offset) {
  return std::string("invalid base64: ") + what + " " + std::to_string(c) + " at offset " +
         std::to_string(offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols, and empty input gives
  // none.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero, which keeps the unused bits of the last symbol zero, as decode
    // demands. The single byte "M" (0x4D) becomes 0x4D0000, hence indices 19 and 16: "TQ==".
    const uint32_t v = (uint32_t(p[i]) << 16) | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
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
  std::string out(data_len * 6 / 8, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  // Whole groups first, four symbols to three bytes.
  for (; i + 4 <= data_len; i += 4) {
    const int a = kReverse[in[i]], b = kReverse[in[i + 1]], c = kReverse[in[i + 2]], d = kReverse[in[i + 3]];
    // -1 has all bits set, so one bad symbol makes the whole OR negative.
    if ((a | b | c | d) < 0) break;  // the symbol-by-symbol loop below names the bad one
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  for (; i < data_len; ++i) {
    const unsigned char c = in[i];
    const int8_t v = kReverse[c];
    if (v < 0) {
      if (c == '=') return zelvora::Error("invalid base64: padding inside the text at offset " + std::to_string(i));
      return zelvora::Error(symbol_error("symbol", c, i));
    }
    // At most three good symbols pass through here, 18 bits, so the accumulator cannot overflow.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Three symbols carry 18 bits for two bytes, two symbols 12 bits for one byte: the leftover bits
  // must be zero, or another text would decode to the same bytes.
  if (pad > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: its 12 bits are 1233, and the low four leave 1, although the byte would be
    // "M" just as for "TQ==".
    return zelvora::Error(symbol_error("non-canonical last symbol", static_cast<unsigned char>(text[data_len - 1]),
                                       data_len - 1));
  }
  return out;
}

}  // namespace zelvora_agent::base64
