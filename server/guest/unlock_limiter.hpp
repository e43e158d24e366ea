// The limit on wrong gallery PINs. A PIN is short (often four digits) and the slugs of galleries
// are public, so without a limit a PIN falls to a few thousand guesses in seconds. Failed unlocks
// are counted per client address and event; once an address has failed `failures` times within
// `window` of its first counted failure, its unlocks of that event are refused until the window
// has passed, without the PIN being looked at. Right PINs are never counted, and another address
// is never held up. A right PIN does not clear the count: addresses can be shared (every request
// through the tunnel comes from the agent's), and a success there must not hand a guesser fresh
// tries.
//
// The check and the count are one step (`admit`): a try is counted as wrong as it is let through,
// and taken back (`right`) once its PIN has turned out right. So however many tries of one address
// arrive at once, no more than `failures` of them are let through within a window; a right PIN in
// flight holds one of those places only until it is taken back.
//
// Memory is bounded: at most `max_keys` (address, event) pairs are remembered. Expired ones go
// first; beyond that the pair whose window began earliest is forgotten, so a guesser with more
// addresses than that forgets some of its own counts but never grows the table.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvora_server::guest {

class UnlockLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t failures = 10;
    Clock::duration window = std::chrono::minutes(1);
    size_t max_keys = 16384;
  };

  explicit UnlockLimiter(Limits limits) : limits_(limits) {}
  UnlockLimiter() : UnlockLimiter(Limits{}) {}

  // A try of `client` at the PIN of `event`: nothing when it may be looked at now, and then the try
  // is counted as a wrong PIN; otherwise the whole seconds to wait (at least 1), and nothing is
  // counted.
  std::optional<std::chrono::seconds> admit(std::string_view client, std::string_view event, Clock::time_point now);
  // The PIN of the try admitted at `admitted_at` was right: it no longer counts. Nothing happens
  // when its window has been forgotten or has passed meanwhile.
  void right(std::string_view client, std::string_view event, Clock::time_point admitted_at);

  // The (address, event) pairs remembered.
  size_t size() const;

 private:
  struct Count {
    std::string key;
    Clock::time_point since;  // the first failure of the window
    size_t failures = 0;
  };
  using Order = std::list<Count>;  // earliest window first
  static std::string key_of(std::string_view client, std::string_view event);
  void forget_expired(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex m_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_key_;
};

// The limiter of this process's gallery unlocks.
UnlockLimiter& unlock_limiter();

}  // namespace zelvora_server::guest
