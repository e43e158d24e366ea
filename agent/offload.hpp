// Moving CPU-heavy work off the runtime: Base64 and JSON of large bodies can take tens of
// milliseconds, which must not hold a thread of the runtime that also serves the local server.
//
// `off_runtime(fn)` runs `fn` on the agent's transfer pool and resumes the awaiting coroutine on
// its own executor with the result. `fn` is taken by reference and must stay alive until the
// await completes (a named variable of the awaiting coroutine); it must not throw.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>

namespace zelvora_agent::detail {

// Payloads below this are handled in place: the hop to another thread would cost more.
inline constexpr std::size_t kOffloadBytes = 256 * 1024;

boost::asio::thread_pool& transfer_pool();

template <class F>
auto off_runtime(F& fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F* f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(transfer_pool(), [f, handler = std::move(handler), work = std::move(work)]() mutable {
          R out = (*f)();
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, &fn);
}

}  // namespace zelvora_agent::detail
