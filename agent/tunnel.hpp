// The tunnel session: `run_agent` keeps a WebSocket connection to the hub open for as long as it
// runs, announces the local server's galleries, and answers every tunnelled request through
// `forward_request`.
//
// It reaches the local server only over HTTP at `AgentOptions::local`. After a lost or failed
// connection it waits 2 seconds and connects again, forever; it ends only with an error (no
// credentials, a failed account sign-in, a registration that could not be sent) or when its task
// is cancelled.
//
// Thread-safety: each run is one sequential task (its parts run on one strand of the caller's
// executor); several runs may go on side by side and share nothing but the status callback's
// target.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hub.hpp"
#include "common/result.hpp"

namespace zelvora_agent {

// Receives the Thai status texts. Called synchronously from the agent's task; must not block long.
using StatusCallback = std::shared_ptr<const std::function<void(const std::string&)>>;

struct AgentOptions {
  std::string local;  // base address of the local server; trailing "/" ignored
  std::string hub;    // hub address in either form
  std::optional<std::string> legacy_id;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<HubSession> session;
  StatusCallback on_status;
};

boost::asio::awaitable<zelvora::Error> run_agent(AgentOptions options);

// The local server's event slugs from `/api/manifest`, in its order; empty on any failure.
boost::asio::awaitable<std::vector<std::string>> fetch_slugs(const HttpClient& client, std::string local);

}  // namespace zelvora_agent
