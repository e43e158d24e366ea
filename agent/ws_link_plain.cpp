/*
 * Opens a link over bare TCP: connects, turns Nagle off, then upgrades to WebSocket on the same
 * socket, and a failed connect or upgrade comes back as an Error with the system's message.
 */
#include "agent/ws_link_over.hpp"

#include <boost/asio/connect.hpp>

namespace zelvora_agent::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using PlainLink = LinkOver<tcp::socket>;

asio::awaitable<zelvora::Result<std::shared_ptr<Link>>> open_plain(const asio::any_io_executor& ex,
                                                                   const Endpoints& endpoints,
                                                                   const Target& target) {
  // Owned from the start, so an early return destroys it and closes the socket.
  auto link = std::make_shared<PlainLink>(ex);
  auto [cec, ep] = co_await asio::async_connect(link->ws.next_layer(), endpoints, use_tuple);
  if (cec) co_return zelvora::Error(cec.message());
  no_delay(link->ws.next_layer());
  auto [hec] = co_await link->ws.async_handshake(target.host_header, target.target, use_tuple);
  if (hec) co_return zelvora::Error(hec.message());
  co_return std::shared_ptr<Link>(link);
}

}  // namespace zelvora_agent::ws
