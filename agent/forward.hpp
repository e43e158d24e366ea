// Tunnelled HTTP requests: the hub's `ReqMsg`, the agent's `RespMsg`, and `forward_request`, which
// replays one request against the local server and turns whatever happens into exactly one reply.
//
// `forward_request` only ever reaches the local base address: the request's path is appended to it
// and must begin with "/". Header pairs that could not be sent safely, or could not be carried
// back as plain ASCII text, are dropped in either direction.
//
// Thread-safety: the functions share nothing; `forward_request` may run concurrently with itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/http_client.hpp"
#include "common/result.hpp"

namespace zelvora_agent {

// One HTTP request from a guest, as the hub sends it down the tunnel.
struct ReqMsg {
  std::string id;
  std::string method;  // used exactly as given, case included
  std::string path;    // path and query, appended unchanged to the local base address
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // Base64; absent or null means no body
};

// The agent's answer to one ReqMsg. Written with its members in this order.
struct RespMsg {
  std::string id;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // Base64
  std::optional<std::string> error;  // written as null on success
};

// Reads a ReqMsg from the text of one tunnel message; anything else is an error.
zelvora::Result<ReqMsg> parse_req_msg(std::string_view text);
// Compact JSON, members in declared order, `error` always present.
std::string write_resp_msg(const RespMsg& msg);

boost::asio::awaitable<RespMsg> forward_request(const HttpClient& client, std::string local, ReqMsg req);

// The response headers that go back to the hub: grouped by name in order of first appearance,
// names in lower case, hop-by-hop and length headers left out, and only values of printable ASCII
// (or tab).
std::vector<std::pair<std::string, std::string>> reply_headers(const HeaderList& headers);

}  // namespace zelvora_agent
