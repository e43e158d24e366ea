// A wake-up notification between tasks, with one stored permit.
//
// notify_one() wakes exactly one task that is waiting; when none waits, it leaves a permit that the
// next wait consumes at once. Several notifications given while nobody waits are kept as one
// permit. wait_for() waits asynchronously (no runtime thread is held) until it is notified or the
// time runs out, and tells which of the two happened. A waiting task that is cancelled (its
// TaskGroup asked to stop) stops waiting as if the time had run out.
//
// Thread-safety: notify_one() and wait_for() may be called from any thread or task.
#pragma once

#include <chrono>
#include <memory>

#include "common/runtime/runtime.hpp"

namespace zelvora::rt {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // True when woken by a notification (or a stored permit), false when the time ran out or the
  // waiting task was cancelled.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvora::rt
