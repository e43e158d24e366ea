// The agent's tunables: the waits and limits of the tunnel and of the LINE sign-in poll, where the
// tunnel's console lines go, and what TLS trusts besides the built-in roots.
//
// The product runs with the defaults written here, which are the values the hub protocol fixes:
// `run_agent`, `line_login_poll` and `forward_request` are the functions below called with them,
// and the product trusts no extra root. No setting or environment variable reaches these. The
// tests call the same functions with short waits, a console of their own and a certificate
// authority of their own, so that what they run is the product's code and not a copy of it.
//
// Thread-safety: as the functions they stand for; `trust_extra_root` may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "agent/forward.hpp"
#include "agent/hub.hpp"
#include "agent/messages.hpp"
#include "agent/tunnel.hpp"
#include "common/result.hpp"

namespace zelvora_agent::tuning {

struct Tunnel {
  std::chrono::milliseconds announce_period{60000};  // between two announcements
  std::chrono::milliseconds retry_delay{2000};       // after a failed or lost connection
  std::chrono::milliseconds forward_limit{85000};    // one forwarded request, connect to last byte
  // Receives each console line (without its line break); when empty, the lines go to standard
  // output.
  std::function<void(const std::string&)> console;
};

struct LinePoll {
  std::chrono::milliseconds deadline{240000};  // after which no further request starts
  std::chrono::milliseconds pause{1500};       // after each reply that is still pending
};

boost::asio::awaitable<zelvora::Error> run_agent(AgentOptions options, Tunnel tunables);

boost::asio::awaitable<zelvora::Result<HubSession>> line_login_poll(std::string hub, std::string state,
                                                                    LinePoll tunables);

boost::asio::awaitable<RespMsg> forward_request(const HttpClient& client, std::string local, ReqMsg req,
                                                std::chrono::milliseconds limit);

// Adds a PEM certificate authority to the trust of every client and tunnel made afterwards in this
// process.
void trust_extra_root(const std::string& pem);

}  // namespace zelvora_agent::tuning
