/*
 * Runs a coroutine to completion on the calling thread and returns its value, or rethrows the
 * exception it ended with.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>

namespace zv_test {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace zv_test
