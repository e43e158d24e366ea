#include "server/http/server.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "common/diag.hpp"
#include "server/http/connection_io.hpp"
#include "common/runtime/notify.hpp"

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
static_assert(kHeaderLimit <= kReadBufferLimit, "a whole head must fit the read buffer");

// At the cap, a connection waiting for a head makes room for a newcomer only once it has waited
// this long. A client's complete request may sit in the socket for a moment before its connection
// gets to read it (the connection's loop is busy, or has not run the new connection yet); such a
// request is to be answered, not dropped.
constexpr auto kHeadGrace = std::chrono::milliseconds(250);
// How long a newcomer at the cap waits for room before it is closed. Meanwhile the accept loop
// takes no one else: the clients behind it wait in the listen queue, which costs no descriptor.
constexpr auto kRoomWait = std::chrono::seconds(1);
// After the drain time, how long the cut connections' handlers get to see their sockets fail and
// end.
constexpr auto kCutGrace = std::chrono::seconds(1);

namespace {

// What a connection is doing, as the accept loop and the stop path see it.
enum class Phase : uint8_t {
  Head,     // waiting for a request head (its first, or the next on a kept connection): idle
  Busy,     // reading a request's body, running its handler or writing its answer
  Linger,   // after its last answer, dropping what the client still sends: idle
  Evicted,  // chosen to make room for a newcomer: closed, and never handles a request
};

struct Waiting;

// One connection as the bookkeeping sees it.
struct Entry {
  asio::any_io_executor loop;           // the connection's single-threaded event loop
  Waiting* waiting = nullptr;           // that loop's waiting list
  beast::tcp_stream* stream = nullptr;  // set once the connection runs; valid while !gone (under Control::m)
  bool gone = false;                    // under Control::m
  // Moved from Head to Busy by the connection itself when a head is complete, and from Head to
  // Evicted by the accept loop: a compare-and-swap decides which came first, without a lock. The
  // other moves are the connection's own.
  std::atomic<Phase> phase{Phase::Head};
  // In the waiting list (under its lock). A connection whose head has come stays listed until the
  // list is next looked at, or until it waits again: taking it out at once would cost another
  // lock on every request.
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool listed = false;
  Clock::time_point waiting_since;
  std::list<std::shared_ptr<Entry>>::iterator in_conns;  // under Control::m
};

// The connections of one event loop that wait for a head, in the order they began to wait: the
// front has waited longest. Only that loop's thread changes it, but for the accept loop when it
// looks for room at the cap; so its lock is hardly ever contended, and stays in that thread's
// cache: a request costs no lock that other threads take too.
struct alignas(64) Waiting {
  std::mutex m;
  const void* context = nullptr;  // the loop's execution context
  Entry* first = nullptr;
  Entry* last = nullptr;

  void unlist(Entry& e) {
    (e.prev ? e.prev->next : first) = e.next;
    (e.next ? e.next->prev : last) = e.prev;
    e.prev = e.next = nullptr;
    e.listed = false;
  }
  void list(Entry& e, Clock::time_point now) {
    e.prev = last;
    e.next = nullptr;
    (last ? last->next : first) = &e;
    last = &e;
    e.listed = true;
    e.waiting_since = now;
  }
  // The entry that has waited longest and still waits, or null; those in front of it that no
  // longer wait leave the list. The caller holds `m`.
  Entry* front() {
    while (first && first->phase != Phase::Head) unlist(*first);
    return first;
  }
};

// Bookkeeping shared by the accept loop, the connections and the stop path.
struct Control {
  // Set once, when the stop begins; read on every request, so it has a cache line of its own.
  alignas(64) std::atomic<bool> stopping{false};

  alignas(64) std::mutex m;
  size_t live = 0;         // under m
  size_t evicting = 0;     // evicted connections not yet ended; under m
  bool want_room = false;  // the accept loop waits for a connection to end; under m
  std::list<std::shared_ptr<Entry>> conns;  // every connection admitted and not yet ended; under m
  zelvora::rt::Notify all_done;  // `live` fell to 0 while stopping
  zelvora::rt::Notify room;      // a connection ended while `want_room`
  // One per connection loop; grows only in the accept loop, which alone reads the vector.
  std::vector<std::unique_ptr<Waiting>> waiting;

  Waiting& waiting_of(const asio::any_io_executor& loop) {
    const void* context = &asio::query(loop, asio::execution::context);
    for (auto& w : waiting)
      if (w->context == context) return *w;
    waiting.push_back(std::make_unique<Waiting>());
    waiting.back()->context = context;
    return *waiting.back();
  }

  // Closes the connection on its own event loop if `still` holds there. The connection may have
  // moved on, or ended, before that runs; its teardown runs on the same single thread, so a
  // connection that is not gone then cannot be torn down meanwhile. One that has not started yet
  // sees `stopping` or its eviction when it does.
  template <class Still>
  void close_on_loop(const std::shared_ptr<Control>& self, const std::shared_ptr<Entry>& e, Still still) {
    asio::post(e->loop, [self, e, still] {
      std::lock_guard lk(self->m);
      if (e->gone || !e->stream || !still(*e)) return;
      boost::system::error_code ec;
      e->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      e->stream->socket().close(ec);
    });
  }

  // Called on the stop path: idle connections are closed on their own event loop. A connection
  // that begins to wait for a head sets its phase before it looks at `stopping`, and this looks
  // at the phases after setting `stopping`: either it sees the stop, or it is closed here.
  void stop_idle(const std::shared_ptr<Control>& self) {
    std::lock_guard lk(m);
    stopping = true;
    for (auto& e : conns)
      if (e->phase != Phase::Busy) close_on_loop(self, e, [](const Entry& c) { return c.phase != Phase::Busy; });
    if (live == 0) all_done.notify_one();
    if (want_room) room.notify_one();
  }

  // Once the drain time has run out: the sockets of the connections still open are shut down on
  // their own loops, so that every read and write of theirs fails now and later. The descriptor
  // stays open until the connection ends: a blocking job may be sending a file to it.
  size_t cut_all(const std::shared_ptr<Control>& self) {
    std::lock_guard lk(m);
    for (auto& e : conns) {
      asio::post(e->loop, [self, e] {
        std::lock_guard lk(self->m);
        if (e->gone || !e->stream) return;
        boost::system::error_code ec;
        e->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        e->stream->socket().cancel(ec);
      });
    }
    return conns.size();
  }

  size_t left() {
    std::lock_guard lk(m);
    return live;
  }

  // The connection that has waited longest for a head, once it has waited longer than kHeadGrace,
  // now marked Evicted and out of its list; or none, and `retry` tells when the one waiting
  // longest will have waited that long (Clock::time_point::max() when none waits). The caller
  // holds `m`.
  Entry* take_longest_waiting(Clock::time_point now, Clock::time_point& retry) {
    retry = Clock::time_point::max();
    // A connection may get its head, or begin to wait again, between the look and the choice: the
    // look is taken again then, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
      Waiting* chosen = nullptr;
      Clock::time_point since = Clock::time_point::max();
      for (auto& w : waiting) {
        std::lock_guard lk(w->m);
        if (Entry* e = w->front(); e && e->waiting_since < since) {
          since = e->waiting_since;
          chosen = w.get();
        }
      }
      if (!chosen) return nullptr;
      if (now - since < kHeadGrace) {
        retry = since + kHeadGrace;
        return nullptr;
      }
      std::lock_guard lk(chosen->m);
      Entry* e = chosen->front();
      Phase expected = Phase::Head;
      if (e && e->waiting_since == since && e->phase.compare_exchange_strong(expected, Phase::Evicted)) {
        chosen->unlist(*e);
        return e;
      }
    }
    retry = now;  // looked again at once
    return nullptr;
  }

  // Registers a newly accepted connection, waiting for its first head, if there is room or a
  // connection can make room; otherwise the newcomer is to wait, until `retry` at the latest. The
  // caller holds `m`.
  bool admit(const std::shared_ptr<Control>& self, size_t max_connections, const std::shared_ptr<Entry>& e,
             Clock::time_point now, Clock::time_point& retry) {
    if (live - evicting >= max_connections) {
      // Each connection being closed holds its descriptor a little longer: at most this many
      // beyond the cap.
      if (evicting >= kMaxEvicting) {
        retry = Clock::time_point::max();
        return false;
      }
      Entry* oldest = take_longest_waiting(now, retry);
      if (!oldest) return false;
      ++evicting;
      close_on_loop(self, *oldest->in_conns, [](const Entry&) { return true; });
    }
    ++live;
    e->waiting = &waiting_of(e->loop);
    {
      std::lock_guard lk(e->waiting->m);
      e->waiting->list(*e, now);
    }
    conns.push_back(e);
    e->in_conns = std::prev(conns.end());
    return true;
  }
  static constexpr size_t kMaxEvicting = 16;

  // Before each head after the first: the connection waits again, at the end of its loop's list.
  // False when the server is stopping.
  bool wait_for_head(Entry& e) {
    const auto now = Clock::now();
    {
      std::lock_guard lk(e.waiting->m);
      if (e.listed) e.waiting->unlist(e);
      e.waiting->list(e, now);
      e.phase = Phase::Head;
    }
    return !stopping;
  }

  // Before lingering; false when the server is stopping (the connection then closes at once).
  bool linger(Entry& e) {
    e.phase = Phase::Linger;
    return !stopping;
  }

  void end(Entry& e) {
    {
      std::lock_guard lk(e.waiting->m);
      if (e.listed) e.waiting->unlist(e);
    }
    std::lock_guard lk(m);
    e.gone = true;
    if (e.phase == Phase::Evicted) --evicting;
    conns.erase(e.in_conns);
    --live;
    if (want_room) {
      want_room = false;
      room.notify_one();
    }
    if (live == 0 && stopping) all_done.notify_one();
  }
};

Response plain(beast_http::status s, std::string text) { return Response::text(s, std::move(text)); }

// Why a request's head cannot be trusted, or nothing; one pass over its fields.
//
// HTTP/1.1 requires exactly one Host header (RFC 9112, 3.2); HTTP/1.0 clients may leave it out,
// but never send two. Two Host lines may be read by a proxy in front of us as another host than
// ours.
//
// A body is framed by a content length or by chunked transfer coding, never both: a request that
// names another transfer coding, or both framings, may be read here otherwise than by a proxy in
// front of us, and what one reads as body the other reads as a second request.
//
// Such a request is refused and its connection closed.
std::optional<std::string> head_fault(const RequestParser::value_type& head) {
  size_t hosts = 0, lengths = 0;
  bool has_te = false;
  std::string codings;
  for (const auto& f : head.base()) {
    switch (f.name()) {
      case beast_http::field::host:
        ++hosts;
        break;
      case beast_http::field::content_length:
        ++lengths;
        break;
      case beast_http::field::transfer_encoding:
        if (has_te) codings += ",";
        codings += std::string(f.value());
        has_te = true;
        break;
      default:
        break;
    }
  }
  if (hosts > 1) return "bad request: more than one Host header";
  if (hosts == 0 && head.version() >= 11) return "bad request: missing Host header";
  if (!has_te) return std::nullopt;
  if (lengths > 0) return "bad request: both Transfer-Encoding and Content-Length";
  std::string_view v = codings;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!beast::iequals(v, "chunked")) return "bad request: unsupported Transfer-Encoding";
  return std::nullopt;
}

// After an answer that left part of its request unread, the client may still be sending (a browser
// sends the whole body before it reads the answer), and closing a socket with unread bytes resets
// the connection, which can destroy the answer before the client has read it: the client then
// sees a network failure instead of the refusal. So what still comes is read and dropped until
// the client closes, for at most kLingerTime in all: a client that keeps sending does not make it
// longer, so a refused request holds its connection no longer than that.
constexpr auto kLingerTime = std::chrono::seconds(5);

Task<void> linger(beast::tcp_stream& stream) {
  std::array<char, 16 * 1024> scratch;
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
    if (ec) break;
  }
}

// Whether a line of the request head in `bytes` begins with a space or a tab: a header continued
// on the next line (obs-fold), or white space between the request line and the first header. A
// parser that joins such lines, as ours would, may read a field (a content length) otherwise than
// a proxy in front of us that does not, so the request is refused instead (RFC 9112, 5.2). `from`
// is where the look goes on when more of the head has arrived; it becomes npos once the end of
// the head has been seen, so the body after it is never looked at.
bool folded_line(std::string_view bytes, size_t& from) {
  if (from == std::string_view::npos) return false;
  // From line feed to line feed: a head is a few short lines, and memchr passes over each at once.
  const char* p = bytes.data();
  for (size_t at = from + 1; at + 1 < bytes.size(); ++at) {
    const void* lf = std::memchr(p + at, '\n', bytes.size() - 1 - at);
    if (!lf) break;
    at = size_t(static_cast<const char*>(lf) - p);
    if (p[at - 1] != '\r') continue;
    const char next = p[at + 1];
    if (next == ' ' || next == '\t') return true;
    if (next == '\r') {
      from = std::string_view::npos;
      return false;
    }
  }
  from = bytes.size() >= 2 ? bytes.size() - 2 : 0;
  return false;
}

struct HeadRead {
  beast::error_code ec;  // as async_read_header gives it
  bool folded = false;   // see folded_line
};

// Reads a request head into `parser` as async_read_header does, looking at each line of it before
// the parser joins folded lines. The parser takes nothing of the buffer before the whole head is
// there, so every byte of the head passes the look.
Task<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
  size_t looked = 0;
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      if (folded_line(std::string_view(static_cast<const char*>(data.data()), data.size()), looked))
        co_return HeadRead{{}, true};
      beast::error_code ec;
      buffer.consume(parser.put(data, ec));
      if (ec != beast_http::error::need_more) co_return HeadRead{ec};
    }
    // The parser refuses a head before it fills the buffer; a full buffer is refused the same way
    // rather than read into with no room (which would return at once, for ever).
    const size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return HeadRead{beast_http::error::header_limit};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), as_tuple_awaitable);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return HeadRead{beast_http::error::end_of_stream};
      beast::error_code eof;
      parser.put_eof(eof);
      co_return HeadRead{eof ? eof : beast_http::error::partial_message};
    }
    if (ec) co_return HeadRead{ec};
  }
}

// What becomes of a request head once read: handled, refused with an answer, or closed without one
// (the client went away or stayed silent, or the server is stopping).
enum class HeadVerdict { Sound, Refuse, Close };
HeadVerdict judge_head(const HeadRead& read, const RequestParser& parser, bool stopping, Response& refusal) {
  if (read.folded) {
    refusal = plain(beast_http::status::bad_request, "bad request: header line folded onto the next one");
    return HeadVerdict::Refuse;
  }
  const beast::error_code& ec = read.ec;
  if (ec) {
    if (ec == beast_http::error::end_of_stream || ec == asio::error::eof || stopping || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return HeadVerdict::Close;
    refusal = ec == beast_http::error::header_limit
                  ? plain(beast_http::status::request_header_fields_too_large, "request header fields too large")
                  : plain(beast_http::status::bad_request, "bad request: " + ec.message());
    return HeadVerdict::Refuse;
  }
  if (auto fault = head_fault(parser.get())) {
    refusal = plain(beast_http::status::bad_request, *fault);
    return HeadVerdict::Refuse;
  }
  return HeadVerdict::Sound;
}

// The request as the handlers see it. The parser keeps what it needs for the body in its own
// state, so the fields move out of it.
Request to_request(RequestParser::value_type& head, const std::optional<asio::ip::address>& peer) {
  Request req;
  req.method = head.method();
  req.method_text = std::string(head.method_string());
  if (peer) req.peer = *peer;
  std::string_view target = head.target();
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.headers = std::move(head.base());
  return req;
}

// The router's answer; an exception that escapes a handler (the router answers the handlers' own
// error type itself) is an internal error.
Task<Response> answer(const Router& router, Request& req) {
  try {
    co_return co_await router.dispatch(req);
  } catch (const std::exception& e) {
    zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::http", std::string("handler failed: ") + e.what());
  }
  co_return Response::json_text("{\"error\":\"internal server error\"}", beast_http::status::internal_server_error);
}

Task<void> connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<Control> ctl,
                      std::shared_ptr<Entry> self) {
  boost::system::error_code peer_ec;
  const auto endpoint = socket.remote_endpoint(peer_ec);
  const auto peer = peer_ec ? std::nullopt : std::optional<asio::ip::address>(endpoint.address());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kReadBufferLimit);
  {
    std::lock_guard lk(ctl->m);
    self->stream = &stream;
  }

  bool unread = false;  // the last answer left bytes of its request unread
  // A new connection waits for its first head from its accept on (the accept loop listed it).
  for (bool first = true;; first = false) {
    if (first ? ctl->stopping || self->phase == Phase::Evicted : !ctl->wait_for_head(*self)) break;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // our own limit applies only to what a handler reads
    stream.expires_after(kIdleTimeout);
    const HeadRead read = co_await read_head(stream, buffer, parser);
    // Chosen to make room meanwhile: the connection closes without answering.
    Phase waiting = Phase::Head;
    if (!self->phase.compare_exchange_strong(waiting, Phase::Busy)) break;
    Response refusal;
    if (const HeadVerdict verdict = judge_head(read, parser, ctl->stopping, refusal); verdict != HeadVerdict::Sound) {
      if (verdict == HeadVerdict::Refuse) unread = co_await write_response(stream, refusal, false, false, 11);
      break;
    }

    auto& head = parser.get();
    bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    Request req = to_request(head, peer);
    ConnectionBody body(stream, buffer, parser);
    req.body = &body;
    Response res;
    if (req.path.empty() || req.path.front() != '/') {
      res = plain(beast_http::status::bad_request, "bad request: invalid request target");
      keep_alive = false;
    } else {
      res = co_await answer(*router, req);
    }
    // An unread body would be taken for the next request: close instead of keeping the connection.
    if (!parser.is_done() || ctl->stopping) keep_alive = false;
    bool ok = co_await write_response(stream, res, req.method == beast_http::verb::head, keep_alive, version);
    unread = ok && !parser.is_done();
    if (!ok || !keep_alive) break;
  }

  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Idle while it lingers: a server that stops closes it.
  if (unread && ctl->linger(*self)) co_await linger(stream);
  stream.close();
  ctl->end(*self);
}

// Accepts until the acceptor is closed (stop) or fails for good. Runs on the acceptor's strand.
Task<Result<void>> accept_loop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<const Router> router,
                               std::shared_ptr<Control> ctl, size_t max_connections) {
  for (;;) {
    auto conn_loop = zelvora::rt::connection_executor();
    auto [ec, socket] = co_await acc->async_accept(conn_loop, as_tuple_awaitable);
    if (ctl->stopping) co_return Result<void>();
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return Result<void>();
      // Running out of descriptors and the like are passing conditions: back off and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        co_await zelvora::rt::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      co_return Error(ec.message(), zelvora::ErrorKind::Io);
    }
    // At the cap, a connection still waiting for its request head makes room, or the newcomer
    // waits a little for one to end, and is closed when none does: the descriptors left over keep
    // the connections already held, the database and the photo files working.
    auto entry = std::make_shared<Entry>();
    entry->loop = conn_loop;
    bool admitted = false;
    const auto now = Clock::now(), give_up = now + kRoomWait;
    for (auto at = now;; at = Clock::now()) {
      Clock::time_point retry;
      {
        std::lock_guard lk(ctl->m);
        if (ctl->stopping) co_return Result<void>();
        admitted = ctl->admit(ctl, max_connections, entry, at, retry);
        ctl->want_room = !admitted && at < give_up;
      }
      if (admitted || at >= give_up) break;
      co_await ctl->room.wait_for(std::min(retry, give_up) - at);
    }
    if (!admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    asio::co_spawn(conn_loop, connection(std::move(socket), router, ctl, std::move(entry)), asio::detached);
  }
}

// Waits for `stop`, then closes the acceptor on its strand and closes the idle connections.
Task<void> stop_path(Task<void> stop, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Control> ctl,
                     asio::any_io_executor acc_strand) {
  co_await std::move(stop);
  asio::post(acc_strand, [acc] {
    boost::system::error_code ec;
    acc->cancel(ec);
    acc->close(ec);
  });
  ctl->stop_idle(ctl);
}

// Waits until no connection is left or `until`, whichever comes first; the connections left.
Task<size_t> wait_for_end(Control& ctl, Clock::time_point until) {
  for (;;) {
    const size_t left = ctl.left();
    const auto now = Clock::now();
    if (left == 0 || now >= until) co_return left;
    co_await ctl.all_done.wait_for(until - now);
  }
}

}  // namespace

Task<Served> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> stop,
                   size_t max_connections, Clock::duration drain_time) {
  auto ctl = std::make_shared<Control>();
  auto ex = co_await asio::this_coro::executor;
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto acc_strand = asio::make_strand(acc->get_executor());

  asio::co_spawn(ex, stop_path(std::move(stop), acc, ctl, acc_strand), asio::detached);

  // The accept loop runs on the acceptor's strand, where the stop path also closes the acceptor.
  Served served;
  served.accepting = co_await asio::co_spawn(
      acc_strand, accept_loop(acc, router, ctl, std::max<size_t>(max_connections, 1)), use_awaitable);

  // Drain: the requests in flight may finish for up to the drain time; then the connections still
  // open are cut, and their handlers get a moment to see that and end.
  ctl->stop_idle(ctl);
  if (co_await wait_for_end(*ctl, Clock::now() + drain_time) > 0) {
    served.cut = ctl->cut_all(ctl);
    served.unfinished = co_await wait_for_end(*ctl, Clock::now() + kCutGrace);
  }
  co_return served;
}

}  // namespace zelvora_server::http
