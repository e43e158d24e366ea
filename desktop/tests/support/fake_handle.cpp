/*
 * Stands in for the desktop shell and runs commands through the real handler. A test queues picker
 * answers or an opener failure, then calls invoke, which blocks until the command replies from the
 * shared runtime, and reads the recorded calls afterwards. One mutex guards the handle's queue and
 * records, since commands run on other threads than the test. The remaining helpers control the
 * surroundings: listeners that occupy loopback ports and environment variables that are put back.
 */
#include "desktop/tests/support/fake_handle.hpp"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "desktop/commands.hpp"

namespace zv_desktop_test {

void FakeHandle::answer_picker(PickerAnswer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
}

// The setting is not used up by a call: every later open_url fails until this is called with
// nothing.
void FakeHandle::fail_opener(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  opener_error_ = std::move(text);
}

std::vector<std::pair<std::string, std::string>> FakeHandle::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeHandle::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int FakeHandle::pickers_opened() const {
  std::lock_guard lock(mu_);
  return pickers_;
}

void FakeHandle::emit(const std::string& event, const std::string& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(event, payload);
}

void FakeHandle::pick_folder(brimvalent_desktop::oneshot::Sender<std::optional<std::string>> answer) {
  PickerAnswer a;
  {
    std::lock_guard lock(mu_);
    ++pickers_;
    // With no answer queued, the default PickerAnswer stands, which is a cancel.
    if (!answers_.empty()) {
      a = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Answered from another thread, as the window's main thread would.
  std::thread([a = std::move(a), answer = std::move(answer)]() mutable {
    if (a.kind == PickerAnswer::Folder) answer.send(a.folder);
    if (a.kind == PickerAnswer::Cancel) answer.send(std::nullopt);
    // Close: the sender goes away unanswered.
  }).detach();
}

zelvora::Status FakeHandle::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  if (opener_error_) return zelvora::Error(*opener_error_);
  return {};
}

boost::asio::any_io_executor command_runtime() {
  struct Runtime {
    boost::asio::io_context ctx;
    // Without this guard run() would return as soon as there was no work, and later commands would
    // find no thread.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
    Runtime() {
      for (int i = 0; i < 2; ++i) std::thread([this] { ctx.run(); }).detach();
    }
  };
  // Never deleted, because the detached threads use the context until the process ends.
  static Runtime* runtime = new Runtime();
  return runtime->ctx.get_executor();
}

zelvora::Result<nlohmann::ordered_json> invoke(const brimvalent_desktop::Handle& app, const std::string& name,
                                               nlohmann::json args) {
  auto done = std::make_shared<std::promise<zelvora::Result<nlohmann::ordered_json>>>();
  auto answer = done->get_future();
  const bool known = brimvalent_desktop::handle_command(
      app, name, args, command_runtime(),
      [done](zelvora::Result<nlohmann::ordered_json> r) { done->set_value(std::move(r)); });
  // No reply comes for an unknown name, and the promise is still held here, so waiting on the
  // future would block forever.
  if (!known) return zelvora::Error("no such command");
  return answer.get();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep or a timeout of zero.
  return cond();
}

PortHolder::PortHolder(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port that cannot be bound is not an error here: fd_ stays -1 and held() tells the caller.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
    fd_ = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t free_port_block() {
  std::mt19937 rng(std::random_device{}());
  // Below the usual ephemeral range (32768-60999), so outgoing connections do not land there.
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t first = uint16_t(pick(rng));
    bool all_free = true;
    // Each holder is a temporary that closes its port at once, so the block is free again when
    // returned. The first taken port ends the loop and a new start is drawn.
    for (int i = 0; i < 10 && all_free; ++i) all_free = PortHolder(uint16_t(first + i)).held();
    if (all_free) return first;
  }
  std::abort();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old text is copied before the variable changes, since getenv's pointer may not survive
  // that. If there was none, old_ stays empty and the destructor unsets the variable.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace zv_desktop_test
