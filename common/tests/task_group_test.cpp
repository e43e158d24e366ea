// The state's task group: cancel() ends the waits its members sleep in, join() waits for every
// member, failures are reported and never escape, and a task spawned after cancel() never runs.
#include "common/runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/diag.hpp"
#include "common/runtime/notify.hpp"

namespace zelvora::rt {
namespace {

using namespace std::chrono_literals;

// The diagnostic events emitted while it lives (one capture at a time in a process).
class DiagCapture {
 public:
  struct Event {
    diag::Level level;
    std::string target;
    std::string text;
  };
  DiagCapture() {
    diag::set_sink([this](diag::Level l, std::string_view target, const std::string& text) {
      std::lock_guard lk(m_);
      events_.push_back({l, std::string(target), text});
    });
  }
  ~DiagCapture() { diag::set_sink({}); }
  std::vector<Event> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  // Texts of the events whose text contains `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.text.find(needle) != std::string::npos) out.push_back(e.text);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

// join() on the runtime, as a future the test thread can wait on. The waits below only bound a
// hang: a join that works is ready long before.
std::future<void> join_of(TaskGroup& group) {
  return asio::co_spawn(executor(), group.join(), asio::use_future);
}

TEST(TaskGroup, CancelEndsTheWaitsOfItsMembersAndJoinWaitsForAll) {
  // Each member waits the way a background task of the server waits; none would end for a day.
  struct Case {
    const char* name;
    std::function<Task<void>(std::shared_ptr<Notify>, std::shared_ptr<std::atomic<int>>)> member;
  } cases[] = {
      {"Notify::wait_for, opted out of throwing",
       [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> after) -> Task<void> {
         co_await asio::this_coro::throw_if_cancelled(false);
         const bool notified = co_await n->wait_for(24h);
         EXPECT_FALSE(notified);
         ++*after;
       }},
      {"Notify::wait_for, throwing on the stop",
       [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> after) -> Task<void> {
         (void)co_await n->wait_for(24h);
         ++*after;
         co_await sleep_for(1ms);  // throws: the member was cancelled
         ADD_FAILURE() << "a cancelled member went on past its next co_await";
       }},
      {"sleep_for",
       [](std::shared_ptr<Notify>, std::shared_ptr<std::atomic<int>> after) -> Task<void> {
         co_await asio::this_coro::throw_if_cancelled(false);
         co_await sleep_for(24h);
         ++*after;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TaskGroup group;
    auto after = std::make_shared<std::atomic<int>>(0);
    auto n = std::make_shared<Notify>();
    for (int i = 0; i < 3; ++i) group.spawn(c.member(n, after));
    auto joined = join_of(group);
    EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout) << "joined while the members still wait";
    EXPECT_EQ(group.size(), 3u);

    group.cancel();
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
    EXPECT_NO_THROW(joined.get());
    EXPECT_EQ(after->load(), 3);
    EXPECT_EQ(group.size(), 0u);
    // A stop is no failure.
    EXPECT_TRUE(diag.matching("task failed").empty());
  }
}

TEST(TaskGroup, AWaitBegunAfterTheStopEndsAtOnce) {
  // The stop is emitted once, to what a member waits on at that moment: a member busy elsewhere
  // then (a statement, a file) must not sleep through it in its next wait.
  struct Case {
    const char* name;
    std::function<Task<void>()> wait;
  } cases[] = {
      {"Notify::wait_for", []() -> Task<void> {
         auto n = std::make_shared<Notify>();
         EXPECT_FALSE(co_await n->wait_for(24h));
       }},
      {"sleep_for", []() -> Task<void> { co_await sleep_for(24h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group;
    std::promise<void> cancelled;
    auto go_on = cancelled.get_future().share();
    auto waited = std::make_shared<std::atomic<bool>>(false);
    auto member = [](std::shared_future<void> go_on, std::function<Task<void>()> wait,
                     std::shared_ptr<std::atomic<bool>> waited) -> Task<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      auto busy = [go_on] { go_on.wait(); };
      (void)co_await spawn_blocking(std::move(busy));
      co_await wait();
      *waited = true;
    };
    group.spawn(member(go_on, c.wait, waited));
    group.cancel();
    cancelled.set_value();
    ASSERT_EQ(join_of(group).wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waited->load());
  }
}

TEST(TaskGroup, JoinWaitsForBlockingWorkAMemberHasInHand) {
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto member = [](std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> finished) -> Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto job = [released] { released.wait(); };
    (void)co_await spawn_blocking(std::move(job));
    *finished = true;
  };
  group.spawn(member(released, finished));
  group.cancel();
  auto joined = join_of(group);
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout) << "joined while a member's job still runs";
  EXPECT_FALSE(finished->load());
  release.set_value();
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(finished->load());
}

TEST(TaskGroup, FailuresAreReportedAndLaterSpawnsNeverRun) {
  DiagCapture diag;
  TaskGroup group;
  // An exception that ends a member is reported as rt::spawn reports it; the group goes on.
  group.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  // Not the stop's operation_aborted: an abort before any cancel() is a failure like another.
  group.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw boost::system::system_error(asio::error::operation_aborted);
  }());
  ASSERT_EQ(join_of(group).wait_for(30s), std::future_status::ready);
  auto failed = diag.matching("task failed: ");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0] == "task failed: boom" ? failed[1] : failed[0],
            std::string("task failed: ") + boost::system::system_error(asio::error::operation_aborted).what());
  for (const auto& e : diag.events()) {
    if (e.text.rfind("task failed: ", 0) != 0) continue;
    EXPECT_EQ(e.level, diag::Level::Error);
    EXPECT_EQ(e.target, "zelvora_server");
  }

  group.cancel();
  EXPECT_TRUE(group.cancelled());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  group.spawn([](std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
    *ran = true;
    co_return;
  }(ran));
  EXPECT_EQ(group.size(), 0u);
  ASSERT_EQ(join_of(group).wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran->load());
}

TEST(TaskGroup, SpawnsRacingACancelAllEnd) {
  // Spawns from several threads while another cancels: every member that runs sees the stop, so
  // the join completes whatever the interleaving.
  for (int round = 0; round < 20; ++round) {
    TaskGroup group;
    auto n = std::make_shared<Notify>();
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
      spawners.emplace_back([&group, n] {
        for (int i = 0; i < 10; ++i) {
          group.spawn([](std::shared_ptr<Notify> n) -> Task<void> {
            co_await asio::this_coro::throw_if_cancelled(false);
            const auto stop = co_await asio::this_coro::cancellation_state;
            while (!stop_requested(stop)) (void)co_await n->wait_for(24h);
          }(n));
        }
      });
    }
    std::thread canceller([&group] { group.cancel(); });
    for (auto& t : spawners) t.join();
    canceller.join();
    ASSERT_EQ(join_of(group).wait_for(30s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(group.size(), 0u);
  }
}

}  // namespace
}  // namespace zelvora::rt
