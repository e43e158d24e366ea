// The agent's HTTP client, on libcurl, used for every hub call and every call to the local server.
//
// `new_hub_client` builds a client with the fixed settings of this subsystem: a 10-second
// connection time-out, redirects followed up to 10 in a row, no automatic decompression,
// `accept: */*` on requests that bring no `accept` of their own, HTTP/1.1, no cookies kept, the
// proxy environment variables honoured (libcurl reads them itself), and TLS trust limited to the
// public root certificates built into the program.
//
// libcurl's easy interface blocks, so each transfer runs on a thread of the agent's own transfer
// pool (rt::run_on, common/runtime/run_on.hpp) and the calling coroutine awaits it; no runtime
// thread ever waits on the network. Cancelling the awaiting operation (asio per-operation
// cancellation) aborts the transfer promptly.
//
// Thread-safety: an HttpClient is a cheap handle to shared state; copies may be used from any
// thread and may send requests concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zelvora_agent {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // sent exactly as given
  std::string url;
  HeaderList headers;          // sent in order; the caller has checked names and values
  std::optional<std::string> body;  // absent: no body at all; present and empty: an empty body
  // Limit for the whole exchange, from connecting until the last body byte; none when absent.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;  // of the final response, names as received, in arrival order
  std::string body;
  // Set when the status and headers arrived but the body could not be read to its end (the
  // connection broke, the time limit ran out); `body` then holds only what arrived.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  // Transport failures before a response (refused, time-out, TLS, malformed address, a scheme
  // other than http or https) are errors; any status is a response, and a failure while reading
  // its body is reported in `body_error`.
  boost::asio::awaitable<zelvora::Result<HttpResponse>> send(HttpRequest request) const;

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

zelvora::Result<HttpClient> new_hub_client();

// The error for a status outside 200–299, naming it.
zelvora::Error status_error(unsigned status, const std::string& url);

namespace detail {
// The PEM text of every trusted root: the built-in list plus what tests added.
std::string trusted_roots_pem();
}  // namespace detail

}  // namespace zelvora_agent
