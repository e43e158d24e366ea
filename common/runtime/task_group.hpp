// TaskGroup: background tasks with an owner, who can ask them to stop and wait until they have.
//
// `spawn` starts a task on the runtime that belongs to the group. Each member runs on a strand of
// its own, with its own asio cancellation signal bound to it: `cancel()` emits a terminal
// cancellation to every member, on the member's strand, so that the operation the member waits on
// at that moment ends (Notify::wait_for answers false, a timer wait ends with operation_aborted,
// an agent's socket read is cancelled) and the member's cancellation state reads cancelled from
// then on (see `stop_requested`). A member that has not opted out (asio::this_coro::
// throw_if_cancelled(false)) gets operation_aborted thrown at its next co_await; one that has
// opted out looks at its cancellation state at the points where it may stop. Work already handed
// to the blocking pool is never interrupted: it ends, and its member sees the stop afterwards.
//
// `join()` completes once every member has ended. An exception that ends a member is reported as
// an error-level diagnostic "task failed: …", as rt::spawn reports it, and never escapes; the
// operation_aborted of a member stopped by cancel() is the stop itself and is not reported. A task
// spawned after cancel() never runs.
//
// Thread-safety: every member function may be called from any thread or task.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <memory>

#include "common/runtime/runtime.hpp"

namespace zelvora::rt {

class TaskGroup {
 public:
  // Members run on the process-wide runtime (rt::executor()), or on `ex`.
  TaskGroup();
  explicit TaskGroup(asio::any_io_executor ex);
  // Neither stops nor waits: members that still run keep what they need alive.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Task<void> task);
  // Asks every member to stop; later spawns do not run. Returns at once.
  void cancel();
  bool cancelled() const;
  // Completes once no member runs (at once when none does).
  Task<void> join();
  // Members running now.
  size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether the running task has been asked to stop (its group cancelled). Read it through a state
// taken once: `auto stop = co_await asio::this_coro::cancellation_state;` then `stop_requested(stop)`
// (co_await on a nested task would itself throw once cancelled, unless the task opted out).
inline bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace zelvora::rt
