// Work run on a pool from a task: where it runs, where the task resumes, and what the task gets
// back for each shape of callable (one Result deep, a throw as a Join error).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "common/runtime/run_on.hpp"
#include "common/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using zelvora::Error;
using zelvora::ErrorKind;
using zelvora::Result;
using zelvora::Status;

// A plain value gains one Result and void becomes Status, while a callable that already returns
// either keeps its type. Nested Results are not flattened, so an inner error stays apart from the
// outer one.
static_assert(std::is_same_v<zelvora::rt::Joined<int>, Result<int>>);
static_assert(std::is_same_v<zelvora::rt::Joined<void>, Status>);
static_assert(std::is_same_v<zelvora::rt::Joined<Result<int>>, Result<int>>);
static_assert(std::is_same_v<zelvora::rt::Joined<Status>, Status>);
static_assert(std::is_same_v<zelvora::rt::Joined<Result<Result<int>>>, Result<Result<int>>>);

// Runs `task` on a one-thread io_context of its own and waits for its value.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  // Spawned before the runner starts: run() returns at once on a context that has no work, and the
  // task would then never be driven.
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread runner([&io] { io.run(); });
  T out = done.get();
  runner.join();
  // run() leaves the context stopped when its work runs out; restart() lets the same context be
  // run again.
  io.restart();
  return out;
}

TEST(RunOn, RunsOnThePoolAndResumesOnTheAwaitingExecutor) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id ran_on;
  // The closure holds the captures the coroutine uses, so it is kept in a named variable that
  // outlives block_on.
  auto task = [&]() -> asio::awaitable<bool> {
    auto fn = [&ran_on] {
      ran_on = std::this_thread::get_id();
      return 7;
    };
    auto r = co_await zelvora::rt::run_on(pool, fn);
    // Evaluated after the co_await, so it is true only if the task resumed on the thread running
    // `io`, not on the pool's.
    co_return r.ok() && *r == 7 && io.get_executor().running_in_this_thread();
  };
  EXPECT_TRUE(block_on(io, task()));
  std::thread::id pool_thread;
  // The pool has a single thread, so this job learns the id that `fn` must have seen. join() waits
  // for the job, which makes both ids ready to compare.
  asio::post(pool, [&pool_thread] { pool_thread = std::this_thread::get_id(); });
  pool.join();
  EXPECT_EQ(ran_on, pool_thread);
}

TEST(RunOn, GivesTheCallablesOwnResultOneLevelDeep) {
  asio::io_context io;
  asio::thread_pool pool(2);
  // Each step appends its own piece, or a "!" when the outcome is wrong, so one string comparison
  // checks all five shapes: "v", "3", " gone nf", " disk" and " void".
  auto task = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    auto value = co_await zelvora::rt::run_on(pool, [] { return std::string("v"); });
    seen += value ? *value : "!";
    auto ok = co_await zelvora::rt::run_on(pool, []() -> Result<int> { return 3; });
    seen += ok ? std::to_string(*ok) : "!";
    auto failed = co_await zelvora::rt::run_on(pool, []() -> Result<int> { return Error::not_found("gone"); });
    seen += failed ? "!" : " " + failed.error().full() + (failed.error().kind() == ErrorKind::NotFound ? " nf" : " ?");
    auto status = co_await zelvora::rt::run_on(pool, []() -> Status { return Error::io("disk"); });
    seen += status ? "!" : " " + status.error().full();
    // Written on a pool thread and read after the co_await, so seeing 1 also shows that the task
    // resumed only once the callable had finished.
    int side = 0;
    auto done = co_await zelvora::rt::run_on(pool, [&side] { side = 1; });
    seen += done && side == 1 ? " void" : " !";
    co_return seen;
  };
  EXPECT_EQ(block_on(io, task()), "v3 gone nf disk void");
  pool.join();
}

TEST(RunOn, AThrowIsAJoinErrorWithTheExceptionsText) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto task = [&]() -> asio::awaitable<std::vector<Error>> {
    std::vector<Error> errors;
    auto a = co_await zelvora::rt::run_on(pool, []() -> int { throw std::runtime_error("int threw"); });
    errors.push_back(a.error());
    auto b = co_await zelvora::rt::run_on(pool, []() -> Result<int> { throw std::runtime_error("result threw"); });
    errors.push_back(b.error());
    // With no return value the callable's type is void, so the error arrives in a Status.
    auto c = co_await zelvora::rt::run_on(pool, [] { throw std::runtime_error("void threw"); });
    errors.push_back(c.error());
    // The blocking pool's form keeps the same contract.
    auto d = co_await zelvora::rt::spawn_blocking([]() -> Status { throw std::runtime_error("blocking threw"); });
    errors.push_back(d.error());
    co_return errors;
  };
  const auto errors = block_on(io, task());
  const char* texts[] = {"int threw", "result threw", "void threw", "blocking threw"};
  // Stops the test on a wrong count, since the loop indexes `texts` by position in `errors`.
  ASSERT_EQ(errors.size(), std::size(texts));
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].kind(), ErrorKind::Join) << texts[i];
    EXPECT_EQ(errors[i].full(), texts[i]);
  }
  pool.join();
}

}  // namespace
