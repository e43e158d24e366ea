/*
 * Opens a link over TLS in layers, each needing the one below: TCP connect, TLS handshake with the
 * host name check, then the WebSocket upgrade. The first step to fail ends the attempt with an
 * Error.
 */
#include "agent/ws_link_over.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zelvora_agent::ws {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsLink = LinkOver<ssl::stream<tcp::socket>>;

asio::awaitable<zelvora::Result<std::shared_ptr<Link>>> open_tls(const asio::any_io_executor& ex,
                                                                 const Endpoints& endpoints, const Target& target,
                                                                 ssl::context& tls) {
  auto link = std::make_shared<TlsLink>(ex, tls);
  auto& stream = link->ws.next_layer();
  auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints, use_tuple);
  if (cec) co_return zelvora::Error(cec.message());
  no_delay(stream.next_layer());
  // Server name indication for host names (never for address literals), and the certificate must
  // name the host we asked for.
  boost::system::error_code parse_ec;
  // The parse is only a test: an error means the host is a name. As the host has no brackets, ::1
  // parses and no server name is sent.
  asio::ip::make_address(target.host, parse_ec);
  if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return zelvora::Error("cannot set the TLS server name");
  }
  // Both settings must precede the handshake, which checks the certificate; a rejected one
  // surfaces as its error.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return zelvora::Error(hec.message());
  // Travels inside the TLS stream, so path and query are sent only after the certificate is
  // accepted.
  auto [wec] = co_await link->ws.async_handshake(target.host_header, target.target, use_tuple);
  if (wec) co_return zelvora::Error(wec.message());
  co_return std::shared_ptr<Link>(link);
}

}  // namespace zelvora_agent::ws
