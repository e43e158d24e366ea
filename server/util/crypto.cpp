/*
 * Draws random bytes from the kernel, writes bytes as hexadecimal text, hashes with BLAKE3 and
 * compares secrets. The one-shot hashes feed a temporary incremental hasher, whose digest goes
 * through the same hexadecimal routine. No mutable state is shared between calls, but one hasher
 * object used by several threads needs its callers' own locking.
 */
#include "server/util/crypto.hpp"

#include <blake3.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvora_server::util {

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
}  // namespace

void fill_random(std::span<uint8_t> out) {
  // The kernel's generator is itself per-CPU and lock-free for readers, so every thread draws from
  // it directly; keeping no generator state in the process also means a forked child can never
  // repeat its parent's tokens.
  size_t done = 0;
  while (done < out.size()) {
    // A call may deliver fewer bytes than asked, so each round continues after those already
    // filled; an empty span makes no call.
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
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

std::string blake3_hex(std::string_view bytes) {
  return blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
// Defaulted here, where State is complete, because unique_ptr must be able to delete it. A
// moved-from hasher holds no state: only assign to it or destroy it.
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
Blake3::~Blake3() = default;

void Blake3::update(std::span<const uint8_t> bytes) { blake3_hasher_update(&state_->h, bytes.data(), bytes.size()); }

std::string Blake3::hex() const {
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->h, out, BLAKE3_OUT_LEN);
  return util::hex(std::span<const uint8_t>(out));
}

std::string keyed_hash(std::string_view a, std::string_view b) {
  auto bytes = [](std::string_view v) { return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()); };
  Blake3 h;
  h.update(bytes(a));
  // The view leaves out the literal's terminating null, so exactly one separator byte is hashed.
  h.update(bytes("|"));
  h.update(bytes(b));
  return h.hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // ORing keeps every differing bit: 'a' ^ 'b' is 3, so diff stays nonzero whatever follows.
  // volatile keeps the compiler from ending the loop early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace zelvora_server::util
