// Moving CPU-heavy work off the runtime: Base64 and JSON of large bodies can take tens of
// milliseconds, which must not hold a thread of the runtime that also serves the local server.
//
// `off_runtime(fn)` runs `fn` on the agent's transfer pool (common/runtime/run_on.hpp) and resumes
// the awaiting coroutine on its own executor with fn's outcome as a Result (fn's own Result when it
// returns one; a throw is an Error of kind Join). `fn` is taken by reference and must stay alive
// until the await completes (a named variable of the awaiting coroutine).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>

#include "common/runtime/run_on.hpp"

namespace zelvora_agent::detail {

// Payloads below this are handled in place: the hop to another thread would cost more.
inline constexpr std::size_t kOffloadBytes = 256 * 1024;

boost::asio::thread_pool& transfer_pool();

template <class F>
auto off_runtime(F& fn) {
  return zelvora::rt::run_on(transfer_pool(), std::ref(fn));
}

}  // namespace zelvora_agent::detail
