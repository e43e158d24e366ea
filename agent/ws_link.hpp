// The tunnel's WebSocket connection to the hub, over TCP or TLS, behind one interface so that the
// session code does not care which.
//
// Each kind of connection is made in a file of its own (ws_link_plain.cpp, ws_link_tls.cpp):
// Beast's WebSocket stream is the heaviest template of the agent, and one instantiation per file
// lets the two compile in parallel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zelvora_agent::ws {

// Requests carry uploads as Base64 inside one message; beyond this a message is a read error.
constexpr std::size_t kMaxMessage = 256u << 20;

// Where to connect, taken from a ws:// or wss:// address.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as written in the address
  std::string target;       // path and query
};

class Link {
 public:
  virtual ~Link() = default;
  virtual boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) = 0;
  // Reads one message; `text` tells whether it was a text message.
  virtual boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer, bool& text) = 0;
  virtual void close() = 0;
};

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// Connects to the first of `endpoints` that answers and makes the WebSocket handshake.
boost::asio::awaitable<zelvora::Result<std::shared_ptr<Link>>> open_plain(const boost::asio::any_io_executor& ex,
                                                                          const Endpoints& endpoints,
                                                                          const Target& target);
// The same over TLS: the server's certificate must be trusted by `tls` and name `target.host`.
boost::asio::awaitable<zelvora::Result<std::shared_ptr<Link>>> open_tls(const boost::asio::any_io_executor& ex,
                                                                        const Endpoints& endpoints,
                                                                        const Target& target,
                                                                        boost::asio::ssl::context& tls);

}  // namespace zelvora_agent::ws
