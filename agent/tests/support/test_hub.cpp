/*
 * Plays the hub over plain TCP or TLS: it answers HTTP requests from a test's handler and accepts
 * WebSocket upgrades as tunnels. An accepted tunnel is queued for the test to take or, in public
 * mode, kept to carry requests under /t/ to the agent and bring the replies back. One mutex guards
 * the settings, records and queue, another the public tunnel. Tunnel sockets leave the accept
 * loop's care, so the destructor drops the remaining ones itself before it stops the loop.
 */
#include "agent/tests/support/test_hub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/base64.hpp"
#include "agent/tests/support/accept_loop.hpp"
#include "agent/tests/support/test_certs.hpp"

namespace zv_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Pongs turn up here only while something reads from the tunnel, because Beast calls the control
// callback from within a read.
std::vector<std::string> TunnelConn::pongs() const {
  std::lock_guard lock(*pong_mu_);
  return *pongs_;
}

namespace {

void set_read_timeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Wraps either a plain socket or a TLS stream, so that tests handle both through the same
// TunnelConn.
template <class Stream>
class TunnelOver final : public TunnelConn {
 public:
  TunnelOver(Stream stream, std::string target) : ws_(std::move(stream)) {
    target_ = std::move(target);
    // Raises the limit to 512 MiB (512 << 20 bytes); a longer message would make the read fail.
    ws_.read_message_max(512u << 20);
    // The callback shares the list and its mutex instead of pointing back at this object.
    auto pongs = pongs_;
    auto mu = pong_mu_;
    ws_.control_callback([pongs, mu](websocket::frame_type kind, beast::string_view payload) {
      // Only pongs are kept; Beast answers pings by itself.
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lock(*mu);
        pongs->emplace_back(payload);
      }
    });
  }
  template <class Request>
  bool accept(const Request& req) {
    beast::error_code ec;
    // The upgrade request was already read as ordinary HTTP, so it is handed in here instead of
    // being read from the stream.
    ws_.accept(req, ec);
    return !ec;
  }
  std::optional<std::string> read_text() override {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      // Binary messages are skipped and the loop reads on; a close or any other read error ends it
      // with nullopt.
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }
  bool send_text(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool send_binary(const std::string& bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }
  bool ping(const std::string& payload) override {
    beast::error_code ec;
    // The payload has to fit a control frame, which holds at most 125 bytes.
    ws_.ping(websocket::ping_data(payload), ec);
    return !ec;
  }
  void close() override {
    beast::error_code ec;
    // Performs the closing handshake, so the peer sees an orderly end.
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() override {
    beast::error_code ec;
    // Cuts the TCP connection without a close frame, so to the peer the tunnel simply breaks.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
};

}  // namespace

// Where both mutexes are needed, mu is taken before public_mu. Code that holds public_mu must not
// ask for mu, or two threads could block each other.
struct TestHub::State {
  bool tls = false;
  ssl::context tls_ctx{ssl::context::tls_server};
  std::unique_ptr<AcceptLoop> loop;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::function<HubReply(const SeenRequest&)> http_handler;
  std::vector<SeenRequest> http_seen;
  // Zero accepts tunnels; any other value is the HTTP status they are refused with.
  unsigned refuse = 0;
  std::deque<std::unique_ptr<TunnelConn>> tunnels;
  size_t accepted = 0;
  bool public_mode = false;

  std::mutex public_mu;  // one forwarded request at a time, like the agent
  std::unique_ptr<TunnelConn> public_tunnel;
  // Changed only under public_mu, which keeps the request ids unique.
  uint64_t next_id = 0;

  // Sends the request down the public tunnel as one JSON message and reads until the reply with
  // the same id arrives. GET /t/e2e/api/health as the first request becomes id "r1" with path
  // "/api/health". A missing or broken tunnel gives a 502.
  Reply forward_public(const SeenRequest& req, const std::string& rest) {
    std::lock_guard lock(public_mu);
    if (!public_tunnel) return Reply{502, {}, "no tunnel", {}};
    nlohmann::json m = nlohmann::json::object();
    const std::string id = "r" + std::to_string(++next_id);
    m["id"] = id;
    m["method"] = req.method;
    m["path"] = rest;
    // Created up front so that a request with no header left still carries an empty array.
    m["headers"] = nlohmann::json::array();
    for (const auto& [n, v] : req.headers) {
      std::string ln = n;
      for (auto& c : ln) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // These three concern the connection between the client and the hub, so they are not passed
      // on.
      if (ln == "host" || ln == "connection" || ln == "content-length") continue;
      // Adds a [name, value] array, which keeps repeated names and their order.
      m["headers"].push_back({n, v});
    }
    // An announced empty body is sent as "", while a request without a body has no such key.
    if (req.has_length) m["body"] = zelvora_agent::base64::encode(req.body);
    if (!public_tunnel->send_text(m.dump())) return Reply{502, {}, "tunnel send failed", {}};
    for (;;) {
      auto text = public_tunnel->read_text();
      if (!text) return Reply{502, {}, "tunnel closed", {}};
      // The Base64 body is cut out before the JSON is read, so that this stand-in's own JSON
      // reading does not weigh on what the benchmark measures.
      std::string body64;
      const std::string key = "\"body\":\"";
      // From {"id":"r1","body":"aGk="} this takes aGk= and leaves "body":"" behind. Base64
      // contains no quotes or escapes, so the next quote ends the value. The key matches only
      // compact JSON, with no space after the colon.
      if (const size_t at = text->find(key); at != std::string::npos) {
        const size_t from = at + key.size();
        const size_t to = text->find('"', from);
        if (to != std::string::npos) {
          body64 = text->substr(from, to - from);
          text->erase(from, to - from);
        }
      }
      auto r = nlohmann::json::parse(*text, nullptr, false);
      // Text that is not valid JSON parses to a discarded value, which is no object, and is
      // skipped here too.
      if (!r.is_object() || !r.contains("id") || r["id"] != id) continue;  // announcements
      Reply out;
      out.status = r["status"].get<unsigned>();
      for (const auto& pair : r["headers"]) out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      auto body = zelvora_agent::base64::decode(body64);
      // A body that does not decode becomes an empty one.
      out.body = body ? *body : std::string();
      return out;
    }
  }

  template <class Stream>
  // Ends when the connection closes or becomes a tunnel (its socket then leaves this thread).
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      const std::string target(req.target());
      if (websocket::is_upgrade(req) && target.starts_with("/r/connect/")) {
        unsigned refuse_now;
        {
          std::lock_guard lock(mu);
          // Copied so that the refusal is written without holding the mutex.
          refuse_now = refuse;
        }
        if (refuse_now) {
          // An ordinary HTTP answer in place of the upgrade makes the client's WebSocket handshake
          // fail with this status.
          http::response<http::string_body> res{static_cast<http::status>(refuse_now), 11};
          res.body() = "refused";
          res.prepare_payload();
          http::write(stream, res, ec);
          return;
        }
        // The stream is moved away here, so each path below has to leave the function.
        auto conn = std::make_unique<TunnelOver<Stream>>(std::move(stream), target);
        if (!conn->accept(req)) return;
        std::lock_guard lock(mu);
        // The tunnel's socket now belongs to whoever takes the tunnel.
        ++accepted;
        if (public_mode) {
          std::lock_guard plock(public_mu);
          // A later connection replaces the tunnel held so far.
          public_tunnel = std::move(conn);
        } else {
          tunnels.push_back(std::move(conn));
        }
        cv.notify_all();
        return;
      }
      SeenRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = target;
      for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      seen.body = req.body();
      seen.has_length = req.has_content_length() || req.chunked();

      http::response<http::string_body> res;
      res.version(11);
      res.keep_alive(req.keep_alive());
      bool is_public;
      std::function<HubReply(const SeenRequest&)> handler;
      {
        std::lock_guard lock(mu);
        is_public = public_mode;
        // Copied so that the handler runs without the mutex and may itself call the hub's methods.
        handler = http_handler;
        // Forwarded requests are left out, so the record holds only those meant for the hub
        // itself.
        if (!(is_public && target.starts_with("/t/"))) http_seen.push_back(seen);
      }
      if (is_public && target.starts_with("/t/")) {
        // Searches past "/t/": in "/t/e2e/api/health" the slash at index 6 starts the rest,
        // "/api/health". "/t/e2e" has no further slash and is forwarded as "/".
        const size_t slash = target.find('/', 3);
        Reply r = forward_public(seen, slash == std::string::npos ? "/" : target.substr(slash));
        res.result(r.status);
        for (const auto& [n, v] : r.headers) res.insert(n, v);
        res.body() = std::move(r.body);
      } else if (handler) {
        HubReply r = handler(seen);
        res.result(r.status);
        res.set(http::field::content_type, r.content_type);
        res.body() = std::move(r.body);
        if (r.cut_body) {
          res.content_length(res.body().size());
          http::response_serializer<http::string_body> sr(res);
          http::write_header(stream, sr, ec);
          asio::write(stream, asio::buffer(res.body().data(), res.body().size() / 2), ec);
          // Leaving ends the connection with half of the announced body missing: of 21 bytes, 10
          // were sent.
          return;
        }
      } else {
        res.result(404);
      }
      // Set after the headers were copied, so it replaces a content-length that came with the
      // tunnelled reply.
      res.content_length(res.body().size());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

TestHub::TestHub(bool tls) : state_(std::make_shared<State>()) {
  state_->tls = tls;
  if (tls) {
    state_->tls_ctx.use_certificate_chain(asio::buffer(std::string(kHubCertPem)));
    state_->tls_ctx.use_private_key(asio::buffer(std::string(kHubKeyPem)), ssl::context::pem);
  }
  // Comes last because connections are accepted as soon as the loop exists, and they need the TLS
  // settings in place.
  state_->loop = std::make_unique<AcceptLoop>([s = state_.get()](tcp::socket& sock) {
    set_read_timeout(sock, 30);
    if (!s->tls) {
      s->serve(sock);
      return;
    }
    // Takes the socket over, but the accept loop still knows its descriptor and can shut it down.
    ssl::stream<tcp::socket> stream(std::move(sock), s->tls_ctx);
    beast::error_code hec;
    stream.handshake(ssl::stream_base::server, hec);
    if (!hec) s->serve(stream);
  });
}

TestHub::~TestHub() {
  {
    std::lock_guard lock(state_->mu);
    // Tunnels that no test has taken; those already handed out belong to their takers.
    for (auto& t : state_->tunnels) t->drop();
  }
  {
    std::lock_guard lock(state_->public_mu);
    if (state_->public_tunnel) state_->public_tunnel->drop();
  }
  state_->loop->stop();
}

std::string TestHub::http_base() const {
  return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(state_->loop->port());
}
std::string TestHub::ws_base() const {
  return (state_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(state_->loop->port());
}
unsigned short TestHub::port() const { return state_->loop->port(); }

// Applies from the next request on; one that has already copied the old handler finishes with it.
void TestHub::on_http(std::function<HubReply(const SeenRequest&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->http_handler = std::move(handler);
}
std::vector<SeenRequest> TestHub::http_seen() const {
  std::lock_guard lock(state_->mu);
  return state_->http_seen;
}
void TestHub::refuse_tunnels(unsigned status) {
  std::lock_guard lock(state_->mu);
  state_->refuse = status;
}
// Hands out tunnels in the order they were accepted and gives up ownership, or returns null when
// the time runs out. In public mode new tunnels do not reach this queue.
std::unique_ptr<TunnelConn> TestHub::next_tunnel(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->tunnels.empty(); })) return nullptr;
  auto t = std::move(state_->tunnels.front());
  state_->tunnels.pop_front();
  return t;
}
size_t TestHub::tunnels_accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}
// Call it before the agent connects: a tunnel accepted earlier stays in the queue, and requests
// under /t/ would get a 502.
void TestHub::serve_public() {
  std::lock_guard lock(state_->mu);
  state_->public_mode = true;
}

}  // namespace zv_test
