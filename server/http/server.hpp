// http/ owns the HTTP/1.1 transport below the handlers: connections, messages, the router,
// extractors and multipart bodies.
//
// The HTTP/1.1 server: one coroutine per connection that reads a request head, hands the request
// to the router, writes the response and loops while the connection stays alive.
//
// Graceful shutdown: when `stop` completes, the listener stops accepting, idle connections are
// closed, and connections in the middle of a request may finish it for up to `drain_time`; then
// the connections still open are cut (their sockets shut down, so that reads and writes fail),
// and their handlers get one more second to end. serve() returns once no connection is left, or
// after that second, telling how many handlers had not ended: those may still be at work, inside
// a blocking job, when serve() returns.
//
// Limits (a slow or hostile client holds a connection only as long as these allow):
//  - a request head up to 64 KiB (431 beyond); a head, or an idle keep-alive connection, that
//    sends nothing for 60 seconds is closed;
//  - a chunked body's chunk lines (size and extensions) and its trailers up to 64 KiB each, as a
//    head: beyond, the body read fails with kind TooLarge at once (413 on the JSON routes) and
//    the connection closes;
//  - a body has a deadline, checked on every read: 5 seconds after its head was complete, plus
//    one second for every 16 KiB received so far. A real client meets it at any rate of at
//    least 16 KiB/s (128 kbit/s: a 20 MB photo may take about 20 minutes; a phone on weak Wi-Fi
//    at 1 Mbit/s sends it in under 3), and a JSON body of at most 64 KiB has 9 seconds; a client
//    that trickles is cut 5 seconds after its head. A body read also fails after 60 seconds
//    without a byte. A body that misses either is read no more and the connection is closed;
//  - each response write may take up to 60 seconds of silence before the connection is dropped;
//  - after an answer that left part of its request unread, what the client still sends is read
//    and dropped for at most 5 seconds in all, then the connection is closed;
//  - at most `max_connections` connections are held at once. At the cap, a newcomer takes the
//    place of the connection that has waited longest for a request head (one that has sent part
//    of a head, or nothing yet, or an idle keep-alive connection), once that one has waited more
//    than 250 ms: a complete request is read and answered, never dropped. When no connection can
//    make room, the newcomer waits for one to end, for up to a second, and is closed after that;
//    the clients behind it wait in the listen queue meanwhile.
// Malformed requests, HTTP/1.1 requests without Host, requests with more than one Host, and
// requests whose body framing is ambiguous (a transfer coding other than chunked, or one together
// with a content length) are answered 400 and the connection closed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/http/router.hpp"

namespace zelvora_server::http {

// How long a stop waits for the requests in flight before it cuts their connections. Below the
// desktop window's own wait for its server (5 s), which also covers the stop of background work.
inline constexpr std::chrono::steady_clock::duration kDrainTime = std::chrono::seconds(3);

// How serving ended.
struct Served {
  Result<void> accepting;  // an error when accepting failed for good and ended serving early
  size_t cut = 0;          // connections still open when the drain time ran out, and cut
  size_t unfinished = 0;   // of those, the ones whose handler had not ended when serve returned
};

// Serves `router` on `acceptor` until `stop` completes (or accepting fails for good), then drains
// for up to `drain_time`. `stop` is awaited in its own task.
Task<Served> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> stop,
                   size_t max_connections = SIZE_MAX, std::chrono::steady_clock::duration drain_time = kDrainTime);

}  // namespace zelvora_server::http
