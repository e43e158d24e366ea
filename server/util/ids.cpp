#include "server/util/ids.hpp"

#include <chrono>
#include <cstring>
#include <mutex>

#include "server/util/crypto.hpp"

namespace zelvora_server::util {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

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

}  // namespace zelvora_server::util
