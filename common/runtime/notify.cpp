#include "common/runtime/notify.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include <deque>
#include <mutex>

namespace zelvora::rt {

namespace {
// A type-erased, move-only completion handler taking the outcome of the wait.
struct Completion {
  virtual ~Completion() = default;
  virtual void call(bool notified) = 0;
};
template <class H>
struct CompletionImpl final : Completion {
  explicit CompletionImpl(H h) : handler(std::move(h)) {}
  void call(bool notified) override { std::move(handler)(notified); }
  H handler;
};

struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::unique_ptr<Completion> handler;  // taken once, by whoever completes the waiter
};
}  // namespace

// A waiter is completed exactly once, by whichever comes first under the mutex: a notification, its
// timer or the cancellation of the waiting task. The timer is cancelled only by that cancellation,
// which asio delivers on the waiting task's executor; a waiter completed by a notification simply
// finds nothing to do when its timer fires later.
struct Notify::State {
  std::mutex m;
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

static void complete(std::shared_ptr<Waiter> w, bool notified) {
  // The handler belongs to the waiting coroutine, whose executor also runs the timer.
  std::shared_ptr<Completion> h(std::move(w->handler));
  asio::post(w->timer.get_executor(), [h, notified] { h->call(notified); });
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
  // A task asked to stop before this wait began (busy elsewhere when the stop came) does not wait:
  // the stop is emitted once, to whatever the task waited on then.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto state = state_;
  // Named before the co_await: g++ 12 destroys a capturing lambda written inside a co_await
  // expression twice.
  auto initiate = [state, timeout, ex](auto handler) {
        auto w = std::make_shared<Waiter>(ex);
        {
          std::lock_guard lk(state->m);
          if (state->permit) {
            state->permit = false;
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          w->handler = std::make_unique<CompletionImpl<decltype(handler)>>(std::move(handler));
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
          // A task asked to stop (its group cancelled) stops waiting as if the time had run out.
          // The emission comes on the waiting task's executor, which also runs the timer.
          if (slot.is_connected()) {
            slot.assign([state, w](asio::cancellation_type) {
              {
                std::lock_guard lk(state->m);
                auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
                if (it == state->waiters.end()) return;  // already notified or timed out
                state->waiters.erase(it);
              }
              w->timer.cancel();
              complete(w, false);
            });
          }
        }
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

}  // namespace zelvora::rt
