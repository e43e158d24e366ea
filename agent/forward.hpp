// Tunnelled HTTP requests: `forward_request` replays one of the hub's `ReqMsg` (messages.hpp)
// against the local server and turns whatever happens into exactly one `RespMsg`.
//
// `forward_request` only ever reaches the local base address: the request's path is appended to it
// and must begin with "/". Header pairs that could not be sent safely, or could not be carried
// back as plain ASCII text, are dropped in either direction.
//
// Thread-safety: the functions share nothing; `forward_request` may run concurrently with itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "agent/http_client.hpp"
#include "agent/messages.hpp"

namespace zelvora_agent {

boost::asio::awaitable<RespMsg> forward_request(const HttpClient& client, std::string local, ReqMsg req);

// The response headers that go back to the hub: grouped by name in order of first appearance,
// names in lower case, hop-by-hop and length headers left out, and only values of printable ASCII
// (or tab).
std::vector<std::pair<std::string, std::string>> reply_headers(const HeaderList& headers);

}  // namespace zelvora_agent
