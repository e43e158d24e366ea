// The limit on wrong gallery PINs, on a clock of the test's own: counted per address and event,
// refused for the rest of the window once full, right PINs not counted, never more tries let
// through than the limit however many come at once, and never more pairs remembered than its bound.
#include "server/guest/unlock_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelvora_server::guest {
namespace {

using namespace std::chrono_literals;
using Clock = UnlockLimiter::Clock;

TEST(UnlockLimiter, WrongPinsOfOneAddressAndEventAreLimitedForTheWindow) {
  UnlockLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 1s * i)) << i;
  // Full: refused until a minute after the first failure, with the wait rounded up.
  EXPECT_EQ(limiter.admit("10.0.0.1", "ev", t0 + 3s), 57s);
  EXPECT_EQ(limiter.admit("10.0.0.1", "ev", t0 + 59s + 1ms), 1s);
  // Another address, and the same address at another event, are not held up.
  EXPECT_FALSE(limiter.admit("10.0.0.2", "ev", t0 + 3s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", "other", t0 + 3s));
  // After the window the address may try again, and its new failures count from zero.
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 60s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 61s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 62s));
  EXPECT_EQ(limiter.admit("10.0.0.1", "ev", t0 + 63s), 57s);
}

TEST(UnlockLimiter, RightPinsDoNotCountButDoNotClearTheCount) {
  UnlockLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  // Right PINs, however many, leave every place for wrong ones.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 1ms * i)) << i;
    limiter.right("10.0.0.1", "ev", t0 + 1ms * i);
  }
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 1s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 2s));
  // A right PIN after two wrong ones leaves them counted.
  ASSERT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 3s));
  limiter.right("10.0.0.1", "ev", t0 + 3s);
  EXPECT_FALSE(limiter.admit("10.0.0.1", "ev", t0 + 4s));
  EXPECT_TRUE(limiter.admit("10.0.0.1", "ev", t0 + 5s));
  // A try of an earlier window, found right only now, takes nothing from the window after it.
  ASSERT_FALSE(limiter.admit("10.0.0.2", "ev", t0 + 59s));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(limiter.admit("10.0.0.2", "ev", t0 + 120s + 1s * i)) << i;
  limiter.right("10.0.0.2", "ev", t0 + 59s);
  EXPECT_TRUE(limiter.admit("10.0.0.2", "ev", t0 + 123s));
}

TEST(UnlockLimiter, TriesArrivingAtOnceAreLetThroughNoMoreThanTheLimit) {
  // Bursts of simultaneous wrong PINs, each from an address not seen before.
  UnlockLimiter limiter({.failures = 10, .window = 60s, .max_keys = 1000});
  constexpr int kBursts = 25, kTries = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::string client = "10.1.0." + std::to_string(burst);
    std::atomic<int> ready{0}, admitted{0};
    std::vector<std::thread> tries;
    for (int i = 0; i < kTries; ++i) {
      tries.emplace_back([&] {
        ++ready;
        while (ready.load() < kTries) std::this_thread::yield();
        if (!limiter.admit(client, "ev", Clock::now())) ++admitted;
      });
    }
    for (auto& t : tries) t.join();
    EXPECT_EQ(admitted.load(), 10) << "burst " << burst;
  }
}

TEST(UnlockLimiter, RemembersAtMostItsBound) {
  UnlockLimiter limiter({.failures = 1, .window = 60s, .max_keys = 50});
  const Clock::time_point t0{};
  // Many addresses within one window: the table stays at its bound, the earliest are forgotten.
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(limiter.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "ev", t0 + 1ms * i));
  EXPECT_EQ(limiter.size(), 50u);
  EXPECT_TRUE(limiter.admit("10.0.3.231", "ev", t0 + 2s));  // the last one
  EXPECT_FALSE(limiter.admit("10.0.0.0", "ev", t0 + 2s));   // forgotten: it may try again
  EXPECT_EQ(limiter.size(), 50u);
  // Pairs whose window has passed make room before any live one is forgotten.
  EXPECT_FALSE(limiter.admit("10.9.9.9", "ev", t0 + 70s));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace zelvora_server::guest
