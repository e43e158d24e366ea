// The limit on wrong gallery PINs, on a clock of the test's own: counted per address and event,
// refused for the rest of the window once full, and never more pairs remembered than its bound.
#include "server/guest/unlock_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvora_server::guest {
namespace {

using namespace std::chrono_literals;
using Clock = UnlockLimiter::Clock;

TEST(UnlockLimiter, WrongPinsOfOneAddressAndEventAreLimitedForTheWindow) {
  UnlockLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "ev", t0 + 1s * i)) << i;
    limiter.failed("10.0.0.1", "ev", t0 + 1s * i);
  }
  // Full: refused until a minute after the first failure, with the wait rounded up.
  EXPECT_EQ(limiter.blocked("10.0.0.1", "ev", t0 + 3s), 57s);
  EXPECT_EQ(limiter.blocked("10.0.0.1", "ev", t0 + 59s + 1ms), 1s);
  // Another address, and the same address at another event, are not held up.
  EXPECT_FALSE(limiter.blocked("10.0.0.2", "ev", t0 + 3s));
  EXPECT_FALSE(limiter.blocked("10.0.0.1", "other", t0 + 3s));
  // After the window the address may try again, and its new failures count from zero.
  EXPECT_FALSE(limiter.blocked("10.0.0.1", "ev", t0 + 60s));
  limiter.failed("10.0.0.1", "ev", t0 + 61s);
  limiter.failed("10.0.0.1", "ev", t0 + 62s);
  EXPECT_FALSE(limiter.blocked("10.0.0.1", "ev", t0 + 63s));
  limiter.failed("10.0.0.1", "ev", t0 + 63s);
  EXPECT_EQ(limiter.blocked("10.0.0.1", "ev", t0 + 63s), 58s);
}

TEST(UnlockLimiter, RemembersAtMostItsBound) {
  UnlockLimiter limiter({.failures = 1, .window = 60s, .max_keys = 50});
  const Clock::time_point t0{};
  // Many addresses within one window: the table stays at its bound, the earliest are forgotten.
  for (int i = 0; i < 1000; ++i) limiter.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "ev",
                                                t0 + 1ms * i);
  EXPECT_EQ(limiter.size(), 50u);
  EXPECT_FALSE(limiter.blocked("10.0.0.0", "ev", t0 + 2s));
  EXPECT_TRUE(limiter.blocked("10.0.3.231", "ev", t0 + 2s));  // the last one
  // Pairs whose window has passed make room before any live one is forgotten.
  limiter.failed("10.9.9.9", "ev", t0 + 70s);
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace zelvora_server::guest
