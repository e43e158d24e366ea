// The WebSocket link over a given stream, for ws_link_plain.cpp and ws_link_tls.cpp only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

#include "agent/ws_link.hpp"

namespace zelvora_agent::ws {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

template <class Stream>
class LinkOver final : public Link {
 public:
  template <class... Args>
  explicit LinkOver(Args&&... args) : ws(std::forward<Args>(args)...) {
    ws.read_message_max(kMaxMessage);
    // Replies are masked and written in chunks of this size; larger chunks, fewer writes.
    ws.write_buffer_bytes(64 * 1024);
  }
  boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(boost::asio::buffer(text), use_tuple);
    co_return ec;
  }
  boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer, bool& text) override {
    // Pings are answered with pongs carrying the same payload, and a close from the hub is
    // answered, inside the read itself.
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    text = ws.got_text();
    co_return ec;
  }
  void close() override {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws).close(ec);
  }
  boost::beast::websocket::stream<Stream> ws;
};

// Each reply is one message written as a burst of frames and then awaited by a guest: Nagle's
// algorithm would hold its tail back for the hub's delayed acknowledgement.
inline void no_delay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

}  // namespace zelvora_agent::ws
