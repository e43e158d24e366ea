/*
 * Runs the agent on two background threads and collects its status texts, console lines and final
 * error in a shared state. The recorders write under a mutex, and waiting calls sleep on a
 * condition variable until a status or the end of the run wakes them. Destruction cancels the
 * agent, joins the threads and empties the context.
 */
#include "agent/tests/support/runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv_test {

namespace asio = boost::asio;

// The context sits inside this state while its queued handlers hold shared pointers to it, so a
// handler left unrun would keep both alive.
struct AgentRun::State {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> statuses;
  std::vector<std::string> lines;
  std::optional<zelvora::Error> error;
  bool finished = false;
};

AgentRun::AgentRun(zelvora_agent::AgentOptions options, zelvora_agent::tuning::Tunnel tunables)
    : state_(std::make_shared<State>()) {
  auto s = state_;
  options.on_status = std::make_shared<const std::function<void(const std::string&)>>(
      [s](const std::string& text) {
        std::lock_guard lock(s->mu);
        s->statuses.push_back(text);
        s->cv.notify_all();
      });
  // Does not notify, since the waiting calls look only at the statuses and the finished flag.
  tunables.console = [s](const std::string& line) {
    std::lock_guard lock(s->mu);
    s->lines.push_back(line);
  };
  // The completion handler carries the cancellation slot, which is how the destructor's signal
  // reaches the agent.
  asio::co_spawn(s->ctx, zelvora_agent::tuning::run_agent(std::move(options), std::move(tunables)),
                 asio::bind_cancellation_slot(s->cancel.slot(),
                                              [s](std::exception_ptr, zelvora::Error e) {
                                                std::lock_guard lock(s->mu);
                                                s->error = std::move(e);
                                                s->finished = true;
                                                s->cv.notify_all();
                                              }));
  // Two threads, so that the strand inside the agent matters as it does on the real runtime.
  for (int i = 0; i < 2; ++i) s->threads.emplace_back([s] { s->ctx.run(); });
}

AgentRun::~AgentRun() {
  auto s = state_;
  asio::post(s->ctx, [s] { s->cancel.emit(asio::cancellation_type::terminal); });
  // The threads return once the context has no work left, so this waits until the agent has really
  // ended.
  for (auto& t : s->threads) t.join();
  // When the run had already ended, the threads were gone before the cancellation was posted;
  // run it now so that nothing queued keeps the state alive.
  s->ctx.restart();
  // Needs the restart above: run() on a context that has run out of work returns at once.
  s->ctx.run();
}

std::vector<std::string> AgentRun::statuses() const {
  std::lock_guard lock(state_->mu);
  return state_->statuses;
}
std::vector<std::string> AgentRun::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}
// The predicate runs with the mutex held, so it must not call statuses() or lines(), which would
// deadlock.
bool AgentRun::wait_statuses(const std::function<bool(const std::vector<std::string>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->statuses); });
}
std::optional<zelvora::Error> AgentRun::result(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
  // Empty when the time ran out before the agent ended.
  return state_->error;
}

}  // namespace zv_test
