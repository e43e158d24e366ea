// A one-shot channel: one value travels from a sender to one awaiting task. When the sender goes
// away without sending (a dialog destroyed before it answered), the receiver learns that the
// channel closed instead of waiting forever.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   hand tx to whoever answers (any thread); tx.send(7);
//   std::optional<int> v = co_await rx.receive();   // nothing: closed without a value
//
// Thread-safety: the sender may be used and destroyed on any thread; the receiver is awaited once,
// from one task, which resumes on its own executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvalent_desktop::oneshot {

namespace detail {
template <class T>
struct Shared {
  std::mutex mu;
  bool done = false;                       // a value was sent, or the sender went away
  std::optional<T> value;
  std::function<void(std::optional<T>)> waiter;  // set once the receiver awaits

  void finish(std::optional<T> v) {
    std::function<void(std::optional<T>)> w;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      if (!waiter) {
        value = std::move(v);
        return;
      }
      w = std::move(waiter);
    }
    w(std::move(v));
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  void send(T value) {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::optional<T>(std::in_place, std::move(value)));
  }

 private:
  void close() {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // The sent value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> receive() {
    namespace asio = boost::asio;
    auto initiation = [s = s_](auto handler) {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared_handler, work = std::move(work)](std::optional<T> v) mutable {
        auto ex = work.get_executor();
        asio::post(ex, [shared_handler, v = std::move(v)]() mutable { std::move(*shared_handler)(std::move(v)); });
      };
      std::unique_lock lock(s->mu);
      if (s->done) {
        auto v = std::move(s->value);
        lock.unlock();
        resume(std::move(v));
        return;
      }
      s->waiter = std::move(resume);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace brimvalent_desktop::oneshot
