// Running a callable on a thread pool from a task: the one mechanism behind the runtime's
// `spawn_blocking` (the blocking pool) and the agent's `off_runtime` (its transfer pool).
//
// `run_on(pool, fn)` posts `fn` to `pool` and resumes the awaiting task on its own executor with
// fn's outcome as a Result: `Joined<R>` for a callable returning R. A callable that returns a
// Result<T> gives that Result<T> itself (one level, never Result<Result<T>>), one that returns void
// gives a Status, any other R gives Result<R>. A callable that throws does not take the process
// down: the task gets an Error of kind Join whose message is the exception's text. Nothing else
// makes errors of that kind, so a caller that words a join failure apart from the callable's own
// failure tells them by `error().kind() == ErrorKind::Join`.
//
// Thread-safety: callable from any thread; `fn` runs on one thread of `pool`.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>

#include "common/result.hpp"

namespace zelvora::rt {

namespace detail {
std::string describe_exception(std::exception_ptr e);

template <class R>
struct Joined {
  using type = Result<R>;
};
template <class T>
struct Joined<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// What awaiting a callable returning R on a pool gives.
template <class R>
using Joined = typename detail::Joined<R>::type;

template <class F, class R = std::invoke_result_t<F&>>
auto run_on(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<Joined<R>> {
  namespace asio = boost::asio;
  using Out = Joined<R>;
  // The initiation is a named local: g++ 12 destroys a capturing lambda temporary twice when it
  // appears inside a co_await expression.
  auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard)]() mutable {
      Out out = [&]() -> Out {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            return Out();
          } else {
            return fn();
          }
        } catch (...) {
          return Error(detail::describe_exception(std::current_exception()), ErrorKind::Join);
        }
      }();
      auto ex = guard.get_executor();
      asio::dispatch(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

}  // namespace zelvora::rt
