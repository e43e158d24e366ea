// An application handle for tests: it keeps its own App, records the events and the opened URLs,
// and answers the folder picker as the test tells it. Plus a runtime standing in for the shell's
// command runtime, and helpers to run commands and wait for conditions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "desktop/handle.hpp"

namespace zv_desktop_test {

using namespace std::chrono_literals;

class FakeHandle : public brimvalent_desktop::AppHandle {
 public:
  brimvalent_desktop::App app;

  // How the next picker answers.
  struct PickerAnswer {
    enum Kind { Folder, Cancel, Close } kind = Cancel;
    std::string folder;
  };
  void answer_picker(PickerAnswer a);
  // Makes open_url fail with this text (nothing: succeed).
  void fail_opener(std::optional<std::string> text);

  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::string> opened() const;
  int pickers_opened() const;

  brimvalent_desktop::App* state() override { return &app; }
  void emit(const std::string& event, const std::string& payload) override;
  void pick_folder(brimvalent_desktop::oneshot::Sender<std::optional<std::string>> answer) override;
  zelvora::Status open_url(const std::string& url) override;

 private:
  mutable std::mutex mu_;
  std::deque<PickerAnswer> answers_;
  std::optional<std::string> opener_error_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> opened_;
  int pickers_ = 0;
};

// A multi-threaded runtime of the tests' own, standing in for the shell's command runtime.
boost::asio::any_io_executor command_runtime();

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(command_runtime(), std::move(task), boost::asio::use_future).get();
}

// Calls a command through the handler as the page would and waits for its answer.
zelvora::Result<nlohmann::ordered_json> invoke(const brimvalent_desktop::Handle& app, const std::string& name,
                                               nlohmann::json args = nlohmann::json::object());

// Polls `cond` every 20 ms until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s);

// Ten consecutive loopback ports on which nothing listens, from a range far from 8080.
uint16_t free_port_block();

// A listener on 127.0.0.1:<port> for as long as the object lives.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zv_desktop_test
