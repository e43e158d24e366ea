#include "server/runtime/notify.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>

namespace zelvora::rt {

namespace {
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  asio::any_completion_handler<void(bool)> handler;  // empty once completed
};
}  // namespace

// A waiter is completed exactly once, by whichever comes first under the mutex: a notification or
// its timer. The timer is never cancelled from another thread; a waiter completed by a
// notification simply finds nothing to do when its timer fires later.
struct Notify::State {
  std::mutex m;
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

static void complete(std::shared_ptr<Waiter> w, bool notified) {
  auto h = std::move(w->handler);
  auto ex = asio::get_associated_executor(h, w->timer.get_executor());
  asio::post(ex, [h = std::move(h), notified]() mutable { std::move(h)(notified); });
}

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(state_->m);
    if (state_->waiters.empty()) {
      state_->permit = true;
      return;
    }
    w = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  complete(std::move(w), true);
}

Task<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto state = state_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [state, timeout, ex](auto handler) {
        auto w = std::make_shared<Waiter>(ex);
        {
          std::lock_guard lk(state->m);
          if (state->permit) {
            state->permit = false;
            auto hex = asio::get_associated_executor(handler, ex);
            asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(true); });
            return;
          }
          w->handler = std::move(handler);
          state->waiters.push_back(w);
          // Armed under the lock: no notification can complete this waiter before the timer is
          // set, and nothing else touches the timer.
          w->timer.expires_after(timeout);
          w->timer.async_wait([state, w](boost::system::error_code) {
            {
              std::lock_guard lk(state->m);
              auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
              if (it == state->waiters.end()) return;  // already notified
              state->waiters.erase(it);
            }
            complete(w, false);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace zelvora::rt
