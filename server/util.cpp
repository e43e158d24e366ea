#include "server/util.hpp"

#include <blake3.h>
#include <sys/random.h>

#include <boost/beast/core/string.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zelvora_server::util {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Header values that are not plain visible ASCII (plus tab) are treated as unreadable, the same
// way for every credential header.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

uint64_t random_u64() {
  uint8_t b[8];
  fill_random(b);
  uint64_t x = 0;
  for (uint8_t byte : b) x = (x << 8) | byte;
  return x;
}

// Generator state shared by every thread so that ids stay increasing across threads.
//
// The 42 bits after the timestamp (the 12 bits of rand_a and the top 30 of rand_b) form a counter:
// a new millisecond seeds it randomly with its top bit clear, leaving at least 2^41 increments
// before it could overflow; an id in the same (or an earlier, if the clock stepped back)
// millisecond takes the previous counter plus one. Should the counter ever run out, the timestamp
// moves one millisecond ahead of the clock, which keeps the order and stays a valid version 7 id.
struct IdState {
  std::mutex mu;
  uint64_t last_ms = 0;
  uint64_t counter = 0;
};

IdState& id_state() {
  static IdState* s = new IdState();  // never destroyed: ids may be made during static destruction
  return *s;
}

constexpr uint64_t COUNTER_BITS = 42;
constexpr uint64_t COUNTER_LIMIT = uint64_t{1} << COUNTER_BITS;
constexpr uint64_t COUNTER_SEED_MASK = (uint64_t{1} << (COUNTER_BITS - 1)) - 1;

}  // namespace

std::string new_id() {
  // Draw the random parts before taking the lock: the system call need not be serialised.
  uint8_t rnd[12];
  fill_random(rnd);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | rnd[i];
  seed &= COUNTER_SEED_MASK;

  int64_t now = now_ms();
  uint64_t ms = now < 0 ? 0 : uint64_t(now);
  uint64_t counter;
  {
    IdState& st = id_state();
    std::lock_guard lock(st.mu);
    if (ms > st.last_ms) {
      st.last_ms = ms;
      st.counter = seed;
    } else if (++st.counter >= COUNTER_LIMIT) {
      st.last_ms += 1;
      st.counter = seed;
    }
    ms = st.last_ms;
    counter = st.counter;
  }

  uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = uint8_t(ms >> (8 * (5 - i)));
  b[6] = uint8_t(0x70 | ((counter >> 38) & 0x0F));
  b[7] = uint8_t(counter >> 30);
  b[8] = uint8_t(0x80 | ((counter >> 24) & 0x3F));
  b[9] = uint8_t(counter >> 16);
  b[10] = uint8_t(counter >> 8);
  b[11] = uint8_t(counter);
  std::memcpy(b + 12, rnd + 8, 4);

  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX_DIGITS[b[i] >> 4]);
    out.push_back(HEX_DIGITS[b[i] & 0x0F]);
  }
  return out;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void fill_random(std::span<uint8_t> out) {
  // The kernel's generator is itself per-CPU and lock-free for readers, so every thread draws from
  // it directly; keeping no generator state in the process also means a forked child can never
  // repeat its parent's tokens.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      std::fprintf(stderr, "fatal: the system's secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
  }
}

std::string random_token() {
  uint8_t b[32];
  fill_random(b);
  return hex(std::span<const uint8_t>(b));
}

std::string random_suffix(size_t n) {
  // Lemire's widening multiplication with rejection: x * 31 spreads the 64-bit draw over 31 equal
  // buckets (the high word); draws whose low word falls in the final partial zone are redrawn so
  // each bucket receives exactly the same number of accepted x.
  constexpr uint64_t range = SUFFIX_ALPHABET.size();
  static_assert(range == 31);
  constexpr uint64_t zone = range << 59;  // range << leading_zeros(range)
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    uint64_t x = random_u64();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * range;
    uint64_t lo = static_cast<uint64_t>(m);
    if (lo >= zone) continue;
    out.push_back(SUFFIX_ALPHABET[static_cast<size_t>(m >> 64)]);
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0F]);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string blake3_hex(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return hex(std::span<const uint8_t>(out));
}

std::string keyed_hash(std::string_view a, std::string_view b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, a.data(), a.size());
  blake3_hasher_update(&h, "|", 1);
  blake3_hasher_update(&h, b.data(), b.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return hex(std::span<const uint8_t>(out));
}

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

std::optional<std::string> bearer_token(const boost::beast::http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "authorization")) continue;
    std::string_view v = f.value();
    if (!is_visible_ascii(v)) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    if (v.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(trim_view(v.substr(prefix.size())));
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_cookies(const boost::beast::http::fields& headers) {
  std::map<std::string, std::string> out;
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "cookie")) continue;
    std::string_view v = f.value();
    if (!is_visible_ascii(v)) continue;
    while (true) {
      size_t semi = v.find(';');
      std::string_view piece = v.substr(0, semi);
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        out[std::string(trim_view(piece.substr(0, eq)))] = std::string(trim_view(piece.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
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

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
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
