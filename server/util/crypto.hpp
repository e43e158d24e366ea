// The secure random source, hexadecimal text, BLAKE3 hashes and a comparison that keeps secrets.
//
// None of these fail. Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelvora_server::util {

// Fills `out` from the system's secure random source (getrandom). Never fails: a system without
// any secure source cannot run this server safely, so the process aborts instead.
void fill_random(std::span<uint8_t> out);

// Two lowercase hexadecimal digits per byte.
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);

// BLAKE3 of the bytes as 64 lowercase hexadecimal characters: the content hash of a photo file.
std::string blake3_hex(std::span<const uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

// The same hash taken piece by piece, for a file that is never held whole. Move-only.
class Blake3 {
 public:
  Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  ~Blake3();
  void update(std::span<const uint8_t> bytes);
  // The hash of everything given so far; more may still be added.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// BLAKE3 of the text a, "|", b as hexadecimal. Not injective in (a, b) — ("x|y", "") and
// ("x", "y|") agree — which is harmless because callers always pass the fixed server secret as a.
std::string keyed_hash(std::string_view a, std::string_view b);

// Compares without an early exit, so that the time taken does not reveal where secrets differ
// (only whether the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zelvora_server::util
