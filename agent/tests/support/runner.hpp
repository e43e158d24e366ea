// Running the agent's coroutines from a test: `run_sync` for one call, `AgentRun` for a whole
// `run_agent` in the background, recording its status texts and console lines, stopped by
// cancelling its task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tuning.hpp"

namespace zv_test {

template <class T>
T run_sync(boost::asio::awaitable<T> task);

class AgentRun {
 public:
  // `options.on_status` is replaced by the recorder; `tunables.console` too.
  AgentRun(zelvora_agent::AgentOptions options, zelvora_agent::tuning::Tunnel tunables = {});
  ~AgentRun();  // cancels the task and waits for it

  std::vector<std::string> statuses() const;
  std::vector<std::string> lines() const;
  // Waits until the statuses satisfy `pred` (true) or the time is up (false).
  bool wait_statuses(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout) const;
  // The error `run_agent` returned, once it did (waits up to `timeout`).
  std::optional<zelvora::Error> result(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv_test

#include "agent/tests/support/runner_impl.hpp"
