/*
 * Answers HTTP requests on loopback with whatever the test's handler returns. Each connection
 * thread loops over read, record, handler, optional delay and write until the connection ends. The
 * record and the stop flag share one mutex, and the destructor raises the flag before it stops the
 * accept loop, so that delayed replies do not hold it up.
 */
#include "agent/tests/support/local_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/tests/support/accept_loop.hpp"

namespace zv_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// may hold.
static std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the stored names are lowered, so the name asked for must already be in lower case.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) if (lower(n) == name) return v;
  return "";
}
// Tells a repeated header from a single one: X-A and x-a together count 2 for "x-a".
size_t SeenRequest::count(const std::string& name) const {
  size_t k = 0;
  for (const auto& [n, v] : headers) k += lower(n) == name;
  return k;
}

// The header announces the full length but only half the body follows: of 21 bytes, 10 are sent.
// The shutdown then lets the client see the body break off.
template <class Stream, class Response>
void write_cut(Stream& stream, Response& res) {
  http::response_serializer<http::string_body> sr(res);
  beast::error_code ec;
  http::write_header(stream, sr, ec);
  asio::write(stream, asio::buffer(res.body().data(), res.body().size() / 2), ec);
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
}

struct LocalServer::State {
  Handler handler;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<SeenRequest> seen;
  std::unique_ptr<AcceptLoop> loop;

  void serve(tcp::socket& sock) {
    // Lives across requests, because a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limits would turn large bodies or headers into read errors.
      parser.body_limit(boost::none);
      parser.header_limit(1 << 20);
      beast::error_code ec;
      http::read(sock, buffer, parser, ec);
      // Reached when the client closes and also when stopping shuts the socket down.
      if (ec) return;
      auto& req = parser.get();
      SeenRequest seen_req;
      seen_req.method = std::string(req.method_string());
      seen_req.target = std::string(req.target());
      for (const auto& f : req) seen_req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      seen_req.body = req.body();
      // Tells an announced empty body from no body at all; both leave body empty.
      seen_req.has_length = parser.content_length().has_value() || parser.chunked();
      {
        std::lock_guard lock(mu);
        // Recorded before the reply goes out, so a test that has its answer finds the request in
        // seen().
        seen.push_back(seen_req);
      }
      Reply reply = handler(seen_req);
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu);
        // True means the server is stopping: the connection ends without a reply.
        if (cv.wait_for(lock, reply.delay, [&] { return stopping; })) return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(reply.status);
      // Inserting keeps repeated names as separate headers, where set would replace them.
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.body() = reply.body;
      res.content_length(reply.body.size());
      res.keep_alive(req.keep_alive());
      if (reply.cut_body) {
        write_cut(sock, res);
        return;
      }
      if (seen_req.method == "HEAD") {
        http::response_serializer<http::string_body> sr(res);
        // A HEAD reply carries the length of the body but not the body; splitting makes the
        // serializer stop after the header.
        sr.split(true);
        http::write_header(sock, sr, ec);
      } else {
        http::write(sock, res, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }
};

LocalServer::LocalServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->loop = std::make_unique<AcceptLoop>([s = state_.get()](tcp::socket& sock) { s->serve(sock); });
}

LocalServer::~LocalServer() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so that a thread about to wait cannot miss it.
    state_->stopping = true;
  }
  state_->cv.notify_all();  // replies held back by a delay are not sent
  state_->loop->stop();
}

std::string LocalServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

unsigned short LocalServer::port() const { return state_->loop->port(); }

std::vector<SeenRequest> LocalServer::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

unsigned short unused_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace zv_test
