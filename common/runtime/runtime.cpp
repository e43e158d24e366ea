#include "common/runtime/runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/diag.hpp"

namespace zelvora::rt {

namespace {

// The cores this process may run on (taskset, cgroups' cpusets), not merely those the machine has.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Files go to sockets with sendfile, which has no MSG_NOSIGNAL: a client that went away would end
// the process with SIGPIPE. Every thread of the runtime starts with SIGPIPE blocked (threads inherit
// the mask of the thread that makes them), so such a write only fails with EPIPE. The process's
// own handling of the signal, and other threads, stay as they were.
struct SigpipeBlocked {
  sigset_t old;
  SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
  }
  ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

asio::io_context& runtime() {
  static asio::io_context* r = &start_event_loop(std::max(2u, usable_cores()));
  return *r;
}

struct ConnectionLoops {
  std::vector<asio::io_context*> loops;
  std::atomic<size_t> next{0};

  ConnectionLoops() {
    unsigned n = std::max(2u, usable_cores());
    for (unsigned i = 0; i < n; ++i) loops.push_back(&start_event_loop(1));
  }
};

ConnectionLoops& connection_loops() {
  static ConnectionLoops* c = new ConnectionLoops();
  return *c;
}

}  // namespace

asio::any_io_executor connection_executor() {
  auto& c = connection_loops();
  return c.loops[c.next.fetch_add(1, std::memory_order_relaxed) % c.loops.size()]->get_executor();
}

asio::io_context& start_event_loop(unsigned threads) {
  SigpipeBlocked blocked;
  // A loop of one thread is told so: it then needs no locking between its own operations.
  auto* ctx = new asio::io_context(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  for (unsigned i = 0; i < threads; ++i)
    std::thread([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
  return *ctx;
}

asio::io_context& io() { return runtime(); }
asio::any_io_executor executor() { return runtime().get_executor(); }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = [] {
    SigpipeBlocked blocked;
    return new asio::thread_pool(64);
  }();
  return *pool;
}

void spawn(Task<void> task) { spawn(executor(), std::move(task)); }

void spawn(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (e) diag::emit(diag::Level::Error, "zelvora_server", "task failed: " + detail::describe_exception(e));
  });
}

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  // A task asked to stop (its TaskGroup cancelled) does not sleep, whether the stop came during
  // the wait (the timer's wait is cancelled) or before it.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zelvora::rt
