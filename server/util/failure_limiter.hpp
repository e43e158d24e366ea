// The limit on failed tries of a secret: wrong gallery PINs (per client address and event) and
// wrong passwords (per client address). A PIN is short and the slugs of galleries are public; a
// password can be guessed as fast as it can be hashed. Without a limit either falls to guessing.
//
// Failures are counted per key (the caller composes it). Once a key has failed `failures` times
// within `window` of its first failure, its tries are refused until the window has passed, without
// the secret being looked at. Right tries are never counted, and another key is never held up. A
// right try does not clear the count either: addresses can be shared (every request through the
// tunnel comes from the agent's), and a success there must not hand a guesser fresh tries.
//
// The check and the count are one step (`admit`): a try is counted as wrong as it is let through,
// and taken back (`right`) once it has turned out right, or was never looked at. So however many
// tries of one key arrive at once, no more than `failures` of them are let through within a
// window. The window is that of the tries still counted: it begins at the earliest of them, so a
// right try taken back leaves no window behind it, and the window begins at the first wrong try.
// (Through the tunnel one guest's right PIN therefore never starts a window for everyone.)
//
// Memory is bounded: at most `max_keys` keys are remembered. Expired ones go first; beyond that
// the key whose window began earliest is forgotten, so a guesser with more addresses than that
// forgets some of its own counts but never grows the table.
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
#include <vector>

namespace zelvora_server::util {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t failures = 10;
    Clock::duration window = std::chrono::minutes(1);
    size_t max_keys = 16384;
  };

  explicit FailureLimiter(Limits limits) : limits_(limits) {}
  FailureLimiter() : FailureLimiter(Limits{}) {}

  // A try of `key` at `now`: nothing when it may be looked at now, and then it is counted as a
  // failure until taken back; otherwise the whole seconds to wait (at least 1), and nothing is
  // counted.
  std::optional<std::chrono::seconds> admit(std::string_view key, Clock::time_point now);
  // The try admitted at `admitted_at` turned out right (or was never looked at): it no longer
  // counts. Nothing happens when its window has been forgotten or has passed meanwhile.
  void right(std::string_view key, Clock::time_point admitted_at);

  // The keys remembered.
  size_t size() const;

 private:
  struct Count {
    std::string key;
    std::vector<Clock::time_point> tries;  // counted tries of the window, in the order admitted
    Clock::time_point since() const { return tries.front(); }
  };
  using Order = std::list<Count>;  // earliest window first
  void forget_expired(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex m_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_key_;
};

}  // namespace zelvora_server::util
