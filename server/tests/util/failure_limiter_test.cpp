// The limit on wrong secrets, on a clock of the test's own: counted per key, refused for the rest
// of the window once full, the window beginning at the first wrong try, right tries not counted,
// never more tries let through than the limit however many come at once, and never more keys
// remembered than its bound.
#include "server/util/failure_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelvora_server::util {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLimiter::Clock;

TEST(FailureLimiter, WrongTriesOfOneKeyAreLimitedForTheWindow) {
  FailureLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.admit("10.0.0.1 ev", t0 + 1s * i)) << i;
  // Full: refused until a minute after the first failure, with the wait rounded up.
  EXPECT_EQ(limiter.admit("10.0.0.1 ev", t0 + 3s), 57s);
  EXPECT_EQ(limiter.admit("10.0.0.1 ev", t0 + 59s + 1ms), 1s);
  // Another key is not held up.
  EXPECT_FALSE(limiter.admit("10.0.0.2 ev", t0 + 3s));
  EXPECT_FALSE(limiter.admit("10.0.0.1 other", t0 + 3s));
  // After the window the key may try again, and its new failures count from zero.
  EXPECT_FALSE(limiter.admit("10.0.0.1 ev", t0 + 60s));
  EXPECT_FALSE(limiter.admit("10.0.0.1 ev", t0 + 61s));
  EXPECT_FALSE(limiter.admit("10.0.0.1 ev", t0 + 62s));
  EXPECT_EQ(limiter.admit("10.0.0.1 ev", t0 + 63s), 57s);
}

TEST(FailureLimiter, RightTriesDoNotCountButDoNotClearTheCount) {
  FailureLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  // Right tries, however many, leave every place for wrong ones.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(limiter.admit("a", t0 + 1ms * i)) << i;
    limiter.right("a", t0 + 1ms * i);
  }
  EXPECT_FALSE(limiter.admit("a", t0 + 1s));
  EXPECT_FALSE(limiter.admit("a", t0 + 2s));
  // A right try after two wrong ones leaves them counted.
  ASSERT_FALSE(limiter.admit("a", t0 + 3s));
  limiter.right("a", t0 + 3s);
  EXPECT_FALSE(limiter.admit("a", t0 + 4s));
  EXPECT_TRUE(limiter.admit("a", t0 + 5s));
  // A try of an earlier window, found right only now, takes nothing from the window after it.
  ASSERT_FALSE(limiter.admit("b", t0 + 59s));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(limiter.admit("b", t0 + 120s + 1s * i)) << i;
  limiter.right("b", t0 + 59s);
  EXPECT_TRUE(limiter.admit("b", t0 + 123s));
}

TEST(FailureLimiter, TheWindowBeginsAtTheFirstWrongTry) {
  // Through the tunnel every guest has the agent's address: one guest's right PIN must not start
  // the window that everyone's later wrong ones fall into.
  struct Case {
    const char* what;
    std::vector<std::pair<Clock::duration, bool>> tries;  // (when, right?) in order
    Clock::duration probe;
    std::optional<std::chrono::seconds> answer;
  };
  const std::vector<Case> cases = {
      {"a right try first", {{0s, true}, {50s, false}, {51s, false}, {52s, false}}, 61s, 49s},
      {"right tries between",
       {{0s, true}, {10s, true}, {40s, false}, {41s, true}, {45s, false}, {46s, false}},
       90s,
       10s},
      {"only right tries", {{0s, true}, {1s, true}, {2s, true}}, 3s, std::nullopt},
  };
  for (const auto& c : cases) {
    FailureLimiter limiter({.failures = 3, .window = 60s, .max_keys = 100});
    const Clock::time_point t0{};
    for (const auto& [when, right] : c.tries) {
      ASSERT_FALSE(limiter.admit("tunnel", t0 + when)) << c.what;
      if (right) limiter.right("tunnel", t0 + when);
    }
    EXPECT_EQ(limiter.admit("tunnel", t0 + c.probe), c.answer) << c.what;
  }

  // A try still being looked at counts, and when it turns out right, the window moves to the wrong
  // try after it.
  FailureLimiter limiter({.failures = 2, .window = 60s, .max_keys = 100});
  const Clock::time_point t0{};
  ASSERT_FALSE(limiter.admit("k", t0));
  ASSERT_FALSE(limiter.admit("k", t0 + 30s));
  EXPECT_EQ(limiter.admit("k", t0 + 31s), 29s);
  limiter.right("k", t0);
  EXPECT_FALSE(limiter.admit("k", t0 + 61s));
  EXPECT_EQ(limiter.admit("k", t0 + 62s), 28s);
}

TEST(FailureLimiter, TriesArrivingAtOnceAreLetThroughNoMoreThanTheLimit) {
  // Bursts of simultaneous wrong tries, each from a key not seen before.
  FailureLimiter limiter({.failures = 10, .window = 60s, .max_keys = 1000});
  constexpr int kBursts = 25, kTries = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::string key = "10.1.0." + std::to_string(burst);
    std::atomic<int> ready{0}, admitted{0};
    std::vector<std::thread> tries;
    for (int i = 0; i < kTries; ++i) {
      tries.emplace_back([&] {
        ++ready;
        while (ready.load() < kTries) std::this_thread::yield();
        if (!limiter.admit(key, Clock::now())) ++admitted;
      });
    }
    for (auto& t : tries) t.join();
    EXPECT_EQ(admitted.load(), 10) << "burst " << burst;
  }
}

TEST(FailureLimiter, RemembersAtMostItsBound) {
  FailureLimiter limiter({.failures = 1, .window = 60s, .max_keys = 50});
  const Clock::time_point t0{};
  // Many keys within one window: the table stays at its bound, the earliest are forgotten.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.admit("k" + std::to_string(i), t0 + 1ms * i));
  EXPECT_EQ(limiter.size(), 50u);
  EXPECT_TRUE(limiter.admit("k999", t0 + 2s));  // the last one
  EXPECT_FALSE(limiter.admit("k0", t0 + 2s));   // forgotten: it may try again
  EXPECT_EQ(limiter.size(), 50u);
  // A key whose tries were all right is not remembered at all (it took the earliest's room).
  ASSERT_FALSE(limiter.admit("right", t0 + 3s));
  limiter.right("right", t0 + 3s);
  EXPECT_EQ(limiter.size(), 49u);
  // Keys whose window has passed make room before any live one is forgotten.
  EXPECT_FALSE(limiter.admit("late", t0 + 70s));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace zelvora_server::util
