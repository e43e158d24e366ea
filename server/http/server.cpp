#include "server/http/server.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "common/diag.hpp"
#include "server/http/connection_io.hpp"
#include "common/runtime/notify.hpp"

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
static_assert(kHeaderLimit <= kReadBufferLimit, "a whole head must fit the read buffer");

namespace {

// Bookkeeping shared by the accept loop, the connections and the stop path.
struct Control {
  std::mutex m;
  bool stopping = false;
  size_t live = 0;
  zelvora::rt::Notify all_done;
  struct Entry {
    asio::any_io_executor loop;          // the connection's single-threaded event loop
    beast::tcp_stream* stream = nullptr;  // set once the connection runs; valid while !gone
    bool idle = true;
    bool gone = false;
    // Waiting for a complete request head (the first one or the next one on a kept connection).
    bool awaiting_head = false;
    // Chosen to make room for a newcomer: closed, and never handles a request.
    bool evicted = false;
    std::list<std::shared_ptr<Entry>>::iterator in_heads;  // valid while awaiting_head && !evicted
    std::list<std::shared_ptr<Entry>>::iterator in_conns;
  };
  std::list<std::shared_ptr<Entry>> conns;
  // The connections waiting for a request head, in the order they began to wait: the front has
  // waited longest.
  std::list<std::shared_ptr<Entry>> heads;
  size_t evicting = 0;  // evicted connections not yet ended

  // Closes the connection on its own event loop if `still` holds there. The connection may have
  // moved on, or ended, before that runs; its teardown runs on the same single thread, so a
  // connection that is not gone then cannot be torn down meanwhile. One that has not started yet
  // sees `stopping` or `evicted` when it does.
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

  // Called on the stop path: idle connections are closed on their own event loop.
  void stop_idle(const std::shared_ptr<Control>& self) {
    std::lock_guard lk(m);
    stopping = true;
    for (auto& e : conns)
      if (e->idle) close_on_loop(self, e, [](const Entry& c) { return c.idle; });
    if (live == 0) all_done.notify_one();
  }

  // At the cap, a newcomer takes the place of the connection that has waited longest for a
  // request head. A client that sends its head slowly, or not at all, holds a slot only until
  // newer connections need it, so slow heads cannot keep everyone else out; a request whose head
  // is complete is never dropped for a newcomer. The caller holds `m`.
  void evict_oldest_head(const std::shared_ptr<Control>& self) {
    std::shared_ptr<Entry> oldest = std::move(heads.front());
    heads.pop_front();
    oldest->evicted = true;
    ++evicting;
    close_on_loop(self, oldest, [](const Entry& c) { return c.awaiting_head; });
  }

  // Registers a newly accepted connection, waiting for its first head, or says why not: the
  // caller holds `m`.
  enum class Admit { Yes, Wait, No };
  Admit admit(const std::shared_ptr<Control>& self, size_t max_connections, const std::shared_ptr<Entry>& e) {
    if (live - evicting >= max_connections) {
      // Every connection is busy with a request: the newcomer is turned away (or waits, when
      // connections are being closed).
      if (heads.empty()) return evicting > 0 ? Admit::Wait : Admit::No;
      // Each connection being closed holds its descriptor a little longer: at most this many
      // beyond the cap, then the next newcomer waits in the listen queue.
      if (evicting >= kMaxEvicting) return Admit::Wait;
      evict_oldest_head(self);
    }
    ++live;
    e->awaiting_head = true;
    e->in_heads = heads.insert(heads.end(), e);
    conns.push_back(e);
    e->in_conns = std::prev(conns.end());
    return Admit::Yes;
  }
  static constexpr size_t kMaxEvicting = 16;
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
  for (size_t i = from; i + 2 < bytes.size(); ++i) {
    if (bytes[i] != '\r' || bytes[i + 1] != '\n') continue;
    const char next = bytes[i + 2];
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

Task<void> connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<Control> ctl,
                      std::shared_ptr<Control::Entry> self) {
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kReadBufferLimit);
  {
    std::lock_guard lk(ctl->m);
    self->stream = &stream;
  }
  auto set_idle = [&](bool idle) {
    std::lock_guard lk(ctl->m);
    self->idle = idle;
    return ctl->stopping;
  };
  // Waiting for a head makes the connection idle, and a candidate to make room for newcomers (a
  // new connection is one from its accept on).
  auto await_head = [&] {
    std::lock_guard lk(ctl->m);
    self->idle = true;
    if (ctl->stopping || self->evicted) return false;
    if (!self->awaiting_head) {
      self->awaiting_head = true;
      self->in_heads = ctl->heads.insert(ctl->heads.end(), self);
    }
    return true;
  };
  // False when the connection was chosen to make room meanwhile: it closes without answering.
  auto head_done = [&] {
    std::lock_guard lk(ctl->m);
    self->awaiting_head = false;
    if (!self->evicted) ctl->heads.erase(self->in_heads);
    return !self->evicted;
  };

  bool unread = false;  // the last answer left bytes of its request unread
  for (;;) {
    if (!await_head()) break;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // our own limit applies only to what a handler reads
    stream.expires_after(kIdleTimeout);
    auto [ec, folded] = co_await read_head(stream, buffer, parser);
    if (!head_done()) break;
    bool stopping = set_idle(false);
    if (folded) {
      Response bad = plain(beast_http::status::bad_request, "bad request: header line folded onto the next one");
      unread = co_await write_response(stream, bad, false, false, 11);
      break;
    }
    if (ec) {
      if (ec == beast_http::error::end_of_stream || ec == asio::error::eof || stopping ||
          ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        break;
      Response bad = ec == beast_http::error::header_limit
                         ? plain(beast_http::status::request_header_fields_too_large, "request header fields too large")
                         : plain(beast_http::status::bad_request, "bad request: " + ec.message());
      unread = co_await write_response(stream, bad, false, false, 11);
      break;
    }

    auto& head = parser.get();
    if (auto fault = head_fault(head)) {
      Response bad = plain(beast_http::status::bad_request, *fault);
      unread = co_await write_response(stream, bad, false, false, 11);
      break;
    }
    Request req;
    req.method = head.method();
    req.method_text = std::string(head.method_string());
    if (!peer_ec) req.peer = peer.address();
    std::string_view target = head.target();
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    bool keep_alive = head.keep_alive();
    unsigned version = head.version();
    // The parser keeps what it needs for the body in its own state; the fields can move out.
    req.headers = std::move(head.base());
    ConnectionBody body(stream, buffer, parser);
    req.body = &body;
    bool is_head = req.method == beast_http::verb::head;

    Response res;
    if (req.path.empty() || req.path.front() != '/') {
      res = plain(beast_http::status::bad_request, "bad request: invalid request target");
      keep_alive = false;
    } else {
      try {
        res = co_await router->dispatch(req);
      } catch (const std::exception& e) {
        zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::http", std::string("handler failed: ") + e.what());
        res = Response::json_text("{\"error\":\"internal server error\"}", beast_http::status::internal_server_error);
      }
    }
    // An unread body would be taken for the next request: close instead of keeping the connection.
    if (!parser.is_done()) keep_alive = false;
    {
      std::lock_guard lk(ctl->m);
      if (ctl->stopping) keep_alive = false;
    }
    bool ok = co_await write_response(stream, res, is_head, keep_alive, version);
    unread = ok && !parser.is_done();
    if (!ok || !keep_alive) break;
  }

  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Idle while it lingers: a server that stops closes it.
  if (unread && !set_idle(true)) co_await linger(stream);
  stream.close();
  std::lock_guard lk(ctl->m);
  self->gone = true;
  if (self->awaiting_head && !self->evicted) ctl->heads.erase(self->in_heads);
  self->awaiting_head = false;
  if (self->evicted) --ctl->evicting;
  ctl->conns.erase(self->in_conns);
  if (--ctl->live == 0 && ctl->stopping) ctl->all_done.notify_one();
}

// Accepts until the acceptor is closed (stop) or fails for good. Runs on the acceptor's strand.
Task<Result<void>> accept_loop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<const Router> router,
                               std::shared_ptr<Control> ctl, size_t max_connections) {
  for (;;) {
    auto conn_loop = zelvora::rt::connection_executor();
    auto [ec, socket] = co_await acc->async_accept(conn_loop, as_tuple_awaitable);
    {
      std::lock_guard lk(ctl->m);
      if (ctl->stopping) co_return Result<void>();
    }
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
    // Beyond the cap a connection is closed at once, unless a connection still waiting for its
    // request head can make room: the descriptors left over keep the connections already held,
    // the database and the photo files working.
    auto entry = std::make_shared<Control::Entry>();
    entry->loop = conn_loop;
    Control::Admit admitted;
    for (;;) {
      {
        std::lock_guard lk(ctl->m);
        if (ctl->stopping) co_return Result<void>();
        admitted = ctl->admit(ctl, max_connections, entry);
      }
      if (admitted != Control::Admit::Wait) break;
      co_await zelvora::rt::sleep_for(std::chrono::milliseconds(1));
    }
    if (admitted == Control::Admit::No) {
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

}  // namespace

Task<Result<void>> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> stop,
                         size_t max_connections) {
  auto ctl = std::make_shared<Control>();
  auto ex = co_await asio::this_coro::executor;
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto acc_strand = asio::make_strand(acc->get_executor());

  asio::co_spawn(ex, stop_path(std::move(stop), acc, ctl, acc_strand), asio::detached);

  // The accept loop runs on the acceptor's strand, where the stop path also closes the acceptor.
  Result<void> accepted = co_await asio::co_spawn(
      acc_strand, accept_loop(acc, router, ctl, std::max<size_t>(max_connections, 1)), use_awaitable);

  // Drain: wait until every connection has ended.
  {
    std::unique_lock lk(ctl->m);
    ctl->stopping = true;
  }
  ctl->stop_idle(ctl);
  for (;;) {
    {
      std::lock_guard lk(ctl->m);
      if (ctl->live == 0) break;
    }
    co_await ctl->all_done.wait_for(std::chrono::seconds(1));
  }
  co_return accepted;
}

}  // namespace zelvora_server::http
