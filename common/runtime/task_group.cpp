#include "common/runtime/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/diag.hpp"
#include "common/runtime/notify.hpp"

namespace zelvora::rt {

namespace {

// One member: its strand, and the signal bound to its coroutine. The signal and `done` are touched
// on the strand only (asio's cancellation signals are not thread-safe), so that an emission never
// meets the coroutine running, nor one that has ended.
struct Member {
  explicit Member(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool done = false;

  // On the strand.
  void stop() {
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }
};

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct TaskGroup::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  mutable std::mutex m;
  bool cancelled = false;
  std::vector<std::shared_ptr<Member>> members;
  std::vector<std::shared_ptr<Notify>> joiners;

  void ended(const std::shared_ptr<Member>& member, std::exception_ptr e) {
    member->done = true;
    bool stopping;
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(m);
      stopping = cancelled;
      std::erase(members, member);
      if (members.empty()) wake.swap(joiners);
    }
    if (e && !(stopping && is_abort(e)))
      diag::emit(diag::Level::Error, "zelvora_server", "task failed: " + detail::describe_exception(e));
    for (auto& n : wake) n->notify_one();
  }
};

TaskGroup::TaskGroup() : TaskGroup(executor()) {}
TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(Task<void> task) {
  auto st = state_;
  auto member = std::make_shared<Member>(st->ex);
  {
    std::lock_guard lk(st->m);
    if (st->cancelled) return;  // the task is destroyed without having run
    st->members.push_back(member);
  }
  // The coroutine is started on its strand, so that a cancel() posted there meanwhile is ordered
  // against it: either it finds the group cancelled here, or its emission comes after the start.
  asio::dispatch(member->strand, [st, member, task = std::move(task)]() mutable {
    auto done = [st, member](std::exception_ptr e) { st->ended(member, e); };
    asio::co_spawn(member->strand, std::move(task), asio::bind_cancellation_slot(member->signal.slot(), std::move(done)));
    bool stop;
    {
      std::lock_guard lk(st->m);
      stop = st->cancelled;
    }
    if (stop) member->stop();
  });
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard lk(state_->m);
    if (state_->cancelled) return;
    state_->cancelled = true;
    members = state_->members;
  }
  for (auto& member : members) asio::post(member->strand, [member] { member->stop(); });
}

bool TaskGroup::cancelled() const {
  std::lock_guard lk(state_->m);
  return state_->cancelled;
}

size_t TaskGroup::size() const {
  std::lock_guard lk(state_->m);
  return state_->members.size();
}

Task<void> TaskGroup::join() {
  auto st = state_;
  for (;;) {
    auto ended = std::make_shared<Notify>();
    {
      std::lock_guard lk(st->m);
      if (st->members.empty()) co_return;
      st->joiners.push_back(ended);
    }
    (void)co_await ended->wait_for(std::chrono::hours(24));
  }
}

}  // namespace zelvora::rt
