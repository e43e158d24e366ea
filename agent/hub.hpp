// Hub addresses and the sign-in exchanges with the hub.
//
// A hub address comes in an HTTP form ("http://", "https://") or a WebSocket form ("ws://",
// "wss://"); `ws_to_http` and `ws_url` turn either into the form a call needs. The sign-in calls
// keep no state between calls and log nothing; their callers report.
//
// Thread-safety: all functions may run concurrently; they share nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "agent/http_client.hpp"
#include "common/result.hpp"

namespace zelvora_agent {

// The credentials of one tunnel, as issued by the hub after LINE sign-in. Both are opaque.
struct HubSession {
  std::string tunnel_id;
  std::string token;
  bool operator==(const HubSession&) const = default;
};

struct AccountLogin {
  std::string tunnel_id;
  std::optional<std::string> token;
};

struct LineLoginStart {
  std::string url;    // the LINE Login page to open in the browser
  std::string state;  // names this sign-in attempt in the polls
};

std::string ws_to_http(std::string_view address);
std::string ws_url(std::string_view address);

boost::asio::awaitable<zelvora::Result<AccountLogin>> account_login(const HttpClient& client,
                                                                    std::string hub,
                                                                    std::string user,
                                                                    std::string password);

boost::asio::awaitable<zelvora::Result<LineLoginStart>> line_login_begin(std::string hub);

// Polls until the photographer has confirmed in LINE; gives up 240 seconds after it started
// (a request that began before then is awaited to its end).
boost::asio::awaitable<zelvora::Result<HubSession>> line_login_poll(std::string hub, std::string state);

}  // namespace zelvora_agent
