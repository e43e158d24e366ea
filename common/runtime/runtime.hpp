// The asynchronous runtime: one multi-threaded io_context that runs every task (request handlers,
// the importer's watch tasks, the processing workers, the face-engine loader), and a separate pool
// of blocking threads for work that must never occupy a runtime thread: SQLite statements, file
// reads and writes, decoding, encoding and inference.
//
// Tasks are C++20 coroutines (boost::asio::awaitable). `spawn_blocking` runs a callable on the
// blocking pool and resumes the awaiting task on its own executor with the callable's result, one
// Result deep: a callable returning Result<T> gives Result<T>. A callable that throws does not take
// the process down: the awaiting task gets an Error of kind Join whose message is the exception's
// text (callers add their own prefix, "worker join: …").
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "common/result.hpp"
#include "common/runtime/memory.hpp"
#include "common/runtime/run_on.hpp"

namespace zelvora::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide runtime, started on first use with one thread per core (at least 2).
asio::io_context& io();
asio::any_io_executor executor();

// A new event loop of its own, run by `threads` threads until the process ends (it is never
// destroyed: its tasks may still run while static destructors execute), each thread with SIGPIPE
// blocked as on every thread here. The process-wide runtime and the connections' loops are made
// this way, and so is a loop for tasks that must not share them (the desktop window's commands).
asio::io_context& start_event_loop(unsigned threads);

// Executors for network connections: a set of single-threaded event loops, one per usable core,
// handed out in turn. A connection's work stays on one thread, which keeps its operations in
// order without a strand and spares the shared scheduler's lock on every step.
asio::any_io_executor connection_executor();

// The blocking pool: a fixed set of threads (64) so that statements waiting for a pooled database
// connection cannot starve file or decode jobs.
asio::thread_pool& blocking_pool();

// Starts a detached task on the runtime. Exceptions escaping the task are swallowed after being
// reported as an error-level diagnostic (a detached task has nobody to report to).
void spawn(Task<void> task);
// The same on another executor (a connection's own loop, say).
void spawn(asio::any_io_executor ex, Task<void> task);

// Runs `fn` on the blocking pool and returns its outcome (run_on.hpp): the callable's own Result
// when it returns one, else Result<R> (a Status for void); a throw is an Error of kind Join.
template <class F, class R = std::invoke_result_t<F&>>
auto spawn_blocking(F fn) -> Task<Joined<R>> {
  auto job = [fn = std::move(fn)]() mutable -> R {
    note_activity();
    return fn();
  };
  return run_on(blocking_pool(), std::move(job));
}

// Waits asynchronously (never holding a runtime thread). A task asked to stop (see TaskGroup)
// does not wait, or stops waiting.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zelvora::rt
