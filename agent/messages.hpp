// The messages of the tunnel: each one WebSocket text message holding one compact JSON object.
//
//   agent → hub   registration   {"register":1}, the first message on every connection
//                 announcement   {"announce":[…]}, the local server's event slugs in its order
//                 RespMsg        the answer to one request, members in declared order
//   hub → agent   ReqMsg         one guest's HTTP request; any other text is no message of ours
//
// Pings, pongs and the close handshake are WebSocket control frames, which the link answers
// itself (ws_link.hpp); binary messages mean nothing to the agent. Bodies travel as Base64 text;
// decoding and encoding them is the forwarding's work (forward.hpp), not the codec's, so that a
// request with a bad body still gets its 502 reply under its own id.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Exactly these 14 characters.
std::string write_registration();
// The member `announce` alone, the slugs as given (text that is not UTF-8 is replaced, never lost
// to an exception).
std::string write_announcement(const std::vector<std::string>& slugs);

// Reads a ReqMsg from the text of one tunnel message. Anything else (not JSON, a required member
// missing or of the wrong type, a member of the message given twice) is an error.
zelvora::Result<ReqMsg> parse_req_msg(std::string_view text);
// Compact JSON, members in declared order, `error` always present.
std::string write_resp_msg(const RespMsg& msg);

}  // namespace zelvora_agent
