// Seams for the agent's tests only. Nothing in the product calls these, and no setting or
// environment variable reaches them: they exist so that tests can shorten the long waits and trust
// a certificate authority of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/forward.hpp"
#include "agent/hub.hpp"
#include "agent/tunnel.hpp"

namespace zelvora_agent::testing {

// Adds a PEM certificate authority to the trust of every client and tunnel made afterwards in this
// process.
void trust_extra_root(const std::string& pem);

boost::asio::awaitable<zelvora::Result<HubSession>> line_login_poll_with(
    std::string hub, std::string state, std::chrono::milliseconds deadline,
    std::chrono::milliseconds pause);

boost::asio::awaitable<RespMsg> forward_request_within(const HttpClient& client, std::string local,
                                                       ReqMsg req, std::chrono::milliseconds limit);

struct AgentTuning {
  std::chrono::milliseconds announce_period{60000};
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds forward_limit{85000};
  // Receives each console line (without its line break) instead of standard output.
  std::function<void(const std::string&)> console;
};

boost::asio::awaitable<zelvora::Error> run_agent_tuned(AgentOptions options, AgentTuning tuning);

}  // namespace zelvora_agent::testing
