#include "server/http/server.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "server/diag/diag.hpp"
#include "server/http/connection_io.hpp"
#include "server/runtime/notify.hpp"

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;

namespace {

// Bookkeeping shared by the accept loop, the connections and the stop path.
struct Control {
  std::mutex m;
  bool stopping = false;
  size_t live = 0;
  zelvora::rt::Notify all_done;
  struct Entry {
    uint64_t id;
    asio::any_io_executor loop;  // the connection's single-threaded event loop
    beast::tcp_stream* stream;
    bool idle;
  };
  std::list<Entry> conns;
  uint64_t next_id = 0;

  // Called on the stop path: idle connections are closed on their own event loop. A connection may
  // end on its own before that runs, so the closing handler looks it up again: a connection still
  // listed cannot be torn down meanwhile, since its teardown runs on the same single thread.
  void stop_idle(const std::shared_ptr<Control>& self) {
    std::lock_guard lk(m);
    stopping = true;
    for (auto& e : conns) {
      if (!e.idle) continue;
      asio::post(e.loop, [self, id = e.id] {
        std::lock_guard lk(self->m);
        for (auto& c : self->conns) {
          if (c.id != id || !c.idle) continue;
          boost::system::error_code ec;
          c.stream->socket().shutdown(tcp::socket::shutdown_both, ec);
          c.stream->socket().close(ec);
        }
      });
    }
    if (live == 0) all_done.notify_one();
  }
};

Response plain(beast_http::status s, std::string text) { return Response::text(s, std::move(text)); }

// Why a request's body framing cannot be trusted, or nothing. A body is framed by a content length
// or by chunked transfer coding, never both: a request that names another transfer coding, or
// both framings, may be read here otherwise than by a proxy in front of us, and what one reads as
// body the other reads as a second request. Such a request is refused and its connection closed.
std::optional<std::string> framing_fault(const RequestParser::value_type& head) {
  std::string codings;
  bool has_te = false;
  for (const auto& f : head.base()) {
    if (f.name() != beast_http::field::transfer_encoding) continue;
    if (has_te) codings += ",";
    codings += std::string(f.value());
    has_te = true;
  }
  if (!has_te) return std::nullopt;
  if (head.base().count(beast_http::field::content_length) > 0)
    return "bad request: both Transfer-Encoding and Content-Length";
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
// the client closes, for at most kLingerTime, and kLingerIdle without a byte (nginx's defaults).
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr auto kLingerIdle = std::chrono::seconds(5);

Task<void> linger(beast::tcp_stream& stream) {
  std::array<char, 16 * 1024> scratch;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerIdle, until - now));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
    if (ec) break;
  }
}

Task<void> connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<Control> ctl) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto loop = co_await asio::this_coro::executor;
  std::list<Control::Entry>::iterator self;
  {
    std::lock_guard lk(ctl->m);
    self = ctl->conns.insert(ctl->conns.end(), Control::Entry{ctl->next_id++, loop, &stream, true});
  }
  auto set_idle = [&](bool idle) {
    std::lock_guard lk(ctl->m);
    self->idle = idle;
    return ctl->stopping;
  };

  bool unread = false;  // the last answer left bytes of its request unread
  for (;;) {
    if (set_idle(true)) break;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // our own limit applies only to what a handler reads
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await beast_http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    bool stopping = set_idle(false);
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
    if (auto fault = framing_fault(head)) {
      Response bad = plain(beast_http::status::bad_request, *fault);
      unread = co_await write_response(stream, bad, false, false, 11);
      break;
    }
    Request req;
    req.method = head.method();
    req.method_text = std::string(head.method_string());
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
  ctl->conns.erase(self);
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
    {
      std::lock_guard lk(ctl->m);
      // Beyond the cap a connection is closed at once: the descriptors left over keep the
      // connections already held, the database and the photo files working.
      if (ctl->live >= max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++ctl->live;
    }
    boost::system::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    asio::co_spawn(conn_loop, connection(std::move(socket), router, ctl), asio::detached);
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
