#include "agent/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

#include "agent/forward.hpp"
#include "agent/messages.hpp"
#include "agent/offload.hpp"
#include "agent/text.hpp"
#include "agent/tuning.hpp"
#include "agent/ws_link.hpp"

namespace zelvora_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char kNoCredentials[] = "ต้องระบุ --user/--pass (บัญชี hub) หรือ --id (legacy)";
constexpr const char kStatusConnecting[] = "กำลังเชื่อมต่อ hub…";
constexpr const char kStatusUnreachable[] = "ติดต่อ hub ไม่ได้ — กำลังลองใหม่…";
constexpr const char kStatusLost[] = "หลุดการเชื่อมต่อ — กำลังลองใหม่ใน 2 วินาที…";

// ---- connection address ---------------------------------------------------------------------

using ws::Link;

zelvora::Result<ws::Target> parse_ws_address(const std::string& address) {
  ws::Target t;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    t.tls = true;
    rest = std::string_view(address).substr(6);
  } else if (address.starts_with("ws://")) {
    rest = std::string_view(address).substr(5);
  } else {
    return zelvora::Error("URL scheme not supported: " + text::url_for_display(address));
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  t.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return zelvora::Error("invalid IPv6 address in " + text::url_for_display(address));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return zelvora::Error("empty host in " + text::url_for_display(address));
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// ---- the WebSocket link, over TCP or TLS ----------------------------------------------------

asio::awaitable<zelvora::Result<std::shared_ptr<Link>>> open_link(const std::string& address,
                                                                  ssl::context& tls) {
  auto target = parse_ws_address(address);
  if (!target) co_return std::move(target).error();
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  if (rec) co_return zelvora::Error(rec.message());

  if (!target->tls) co_return co_await ws::open_plain(ex, endpoints, *target);
  co_return co_await ws::open_tls(ex, endpoints, *target, tls);
}

// ---- the hub's messages, handed from the reader to the conversation -------------------------

// The reader keeps at most one message waiting; it reads the next only once the conversation has
// taken it, so a request being forwarded holds everything behind it. Both coroutines run on one
// strand, so the fields need no lock.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : session_wake(ex), reader_wake(ex) {}
  struct Item {
    bool end = false;  // read error, close or end of the connection
    std::string text;
  };
  std::optional<Item> waiting;
  bool closed = false;
  asio::steady_timer session_wake;  // the conversation sleeps on it until the next tick
  asio::steady_timer reader_wake;   // the reader sleeps on it while a message waits

  Item take() {
    Item item = std::move(*waiting);
    waiting.reset();
    reader_wake.cancel();
    return item;
  }
};

asio::awaitable<void> read_hub(std::shared_ptr<Link> link, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    beast::flat_buffer buffer;
    bool text = false;
    error_code ec = co_await link->read(buffer, text);
    if (inbox->closed) co_return;
    if (ec) {
      inbox->waiting = Inbox::Item{true, {}};
      inbox->session_wake.cancel();
      co_return;
    }
    if (!text) continue;  // binary messages mean nothing to the agent
    inbox->waiting = Inbox::Item{false, beast::buffers_to_string(buffer.data())};
    inbox->session_wake.cancel();
    while (inbox->waiting && !inbox->closed) {
      inbox->reader_wake.expires_at(Clock::time_point::max());
      co_await inbox->reader_wake.async_wait(use_tuple);
    }
    if (inbox->closed) co_return;
  }
}

// Reads the hub's messages into its inbox for as long as it lives. However the conversation is
// left (the hub went away, or the task was cancelled), the reader stops and the connection goes.
class HubReader {
 public:
  HubReader(std::shared_ptr<Link> link, const asio::any_io_executor& ex)
      : link_(std::move(link)), inbox_(std::make_shared<Inbox>(ex)) {
    asio::co_spawn(ex, read_hub(link_, inbox_), asio::detached);
  }
  ~HubReader() {
    inbox_->closed = true;
    inbox_->reader_wake.cancel();
    link_->close();
  }
  HubReader(const HubReader&) = delete;
  HubReader& operator=(const HubReader&) = delete;

  Inbox& inbox() { return *inbox_; }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<Inbox> inbox_;
};

// The re-announcement timer: the first tick is due at once. A tick that comes late (the
// conversation was busy) restarts the period from itself rather than firing the missed ones.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period) : period_(period), next_(Clock::now()) {}
  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  void fired(Clock::time_point now) { next_ = (now - next_ > 5ms) ? now + period_ : next_ + period_; }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// What the conversation meets next.
struct Event {
  enum Kind { Tick, Message, End } kind;
  std::string text;  // of a Message
};

// ---- the session ----------------------------------------------------------------------------

void print_stdout(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

class Session {
 public:
  Session(AgentOptions options, tuning::Tunnel tunables)
      : opts_(std::move(options)), tunables_(std::move(tunables)) {
    if (!tunables_.console) tunables_.console = print_stdout;
  }

  asio::awaitable<zelvora::Error> run() {
    auto client = new_hub_client();
    if (!client) co_return std::move(client).error();
    // The tunnel's TLS trusts the same built-in roots as the HTTP client, and nothing else.
    ssl::context tls(ssl::context::tls_client);
    {
      error_code ec;
      const std::string roots = detail::trusted_roots_pem();
      tls.add_certificate_authority(asio::buffer(roots), ec);
      if (ec) co_return zelvora::Error("loading the TLS root certificates: " + ec.message());
      tls.set_verify_mode(ssl::verify_peer);
    }

    std::string tunnel_id;
    std::optional<std::string> token;
    if (opts_.session) {
      tunnel_id = opts_.session->tunnel_id;
      token = opts_.session->token;
    } else if (opts_.user && opts_.password) {
      auto login = co_await account_login(*client, opts_.hub, *opts_.user, *opts_.password);
      if (!login) co_return std::move(login).error();
      tunnel_id = login->tunnel_id;
      token = login->token;
    } else if (opts_.legacy_id) {
      tunnel_id = *opts_.legacy_id;
    } else {
      co_return zelvora::Error(kNoCredentials);
    }

    if (token) token_ = *token;
    const std::string shown = ws_url(opts_.hub) + "/r/connect/" + tunnel_id;
    const std::string address = token ? shown + "?token=" + *token : shown;
    say("◉ Brimvalent tunnel — " + shown);  // never the token
    say("  local server : " + opts_.local);
    say("  public URL   : <hub>/t/" + tunnel_id + "/");
    say("  guest URLs   : <hub>/e/{slug}/  (auto from your events)");
    say("  (reconnects automatically — Ctrl-C to stop)");
    say("");

    auto ex = co_await asio::this_coro::executor;
    const std::string registration = write_registration();
    for (;;) {
      co_await throw_if_cancelled();
      status(kStatusConnecting);
      auto link = co_await open_link(address, tls);
      if (!link) {
        say("  ↻ cannot reach hub (" + link.error().message() + ") — retrying in 2s…");
        status(kStatusUnreachable);
        co_await sleep(ex, tunables_.retry_delay);
        continue;
      }
      if (auto ec = co_await (*link)->write_text(registration)) {
        (*link)->close();
        co_return zelvora::Error(ec.message());
      }
      say("  ⇄ connected to hub as '" + tunnel_id + "'");
      status("เชื่อมต่อแล้ว (" + tunnel_id + ")");
      co_await converse(*client, *link);
      say("  ↻ hub connection closed — retrying in 2s…");
      status(kStatusLost);
      co_await sleep(ex, tunables_.retry_delay);
    }
  }

 private:
  // One connection's life after registration; returns when the connection is to be dropped.
  asio::awaitable<void> converse(const HttpClient& client, std::shared_ptr<Link> link) {
    HubReader reader(link, co_await asio::this_coro::executor);
    if (auto ec = co_await announce(client, *link)) say("  ↻ announce failed: " + ec.message());
    Ticker ticker(tunables_.announce_period);
    for (;;) {
      Event event = co_await next_event(reader.inbox(), ticker);
      switch (event.kind) {
        case Event::Tick:
          co_await announce(client, *link);  // a failed re-announcement is ignored
          break;
        case Event::Message: {
          std::optional<ReqMsg> req = co_await read_request(event.text);
          if (!req) break;  // not a ReqMsg: dropped without a reply
          if (!co_await answer(client, *link, std::move(*req))) co_return;
          break;
        }
        case Event::End:
          co_return;
      }
    }
  }

  // Waits for whichever comes first, the hub's next message or the timer's next tick. When both
  // are ready neither has priority (the pick is random): a steady stream of requests must not
  // starve the announcements, nor the reverse.
  asio::awaitable<Event> next_event(Inbox& inbox, Ticker& ticker) {
    for (;;) {
      co_await throw_if_cancelled();
      const auto now = Clock::now();
      bool tick = ticker.due(now);
      bool message = inbox.waiting.has_value();
      if (tick && message) (rng_() & 1) ? tick = false : message = false;
      if (tick) {
        ticker.fired(now);
        co_return Event{Event::Tick, {}};
      }
      if (message) {
        Inbox::Item item = inbox.take();
        if (item.end) co_return Event{Event::End, {}};
        co_return Event{Event::Message, std::move(item.text)};
      }
      inbox.session_wake.expires_at(ticker.next());
      co_await inbox.session_wake.async_wait(use_tuple);
    }
  }

  asio::awaitable<error_code> announce(const HttpClient& client, Link& link) {
    const std::vector<std::string> slugs = co_await fetch_slugs(client, opts_.local);
    const std::string text = write_announcement(slugs);
    co_return co_await link.write_text(text);
  }

  // A large message is read off the runtime (offload.hpp). Empty when the text is no ReqMsg.
  static asio::awaitable<std::optional<ReqMsg>> read_request(const std::string& text) {
    auto parse = [&] { return parse_req_msg(text); };
    std::optional<zelvora::Result<ReqMsg>> req;
    if (text.size() < detail::kOffloadBytes) {
      req.emplace(parse());
    } else {
      req.emplace(co_await detail::off_runtime(parse));
    }
    if (!*req) co_return std::nullopt;
    co_return std::move(**req);
  }

  // Forwards one request and sends its reply, a large one written off the runtime. False when the
  // reply could not be sent, which ends the connection.
  asio::awaitable<bool> answer(const HttpClient& client, Link& link, ReqMsg req) {
    RespMsg reply = co_await tuning::forward_request(client, opts_.local, std::move(req), tunables_.forward_limit);
    auto write = [&] { return write_resp_msg(reply); };
    std::string text;
    if (reply.body.size() < detail::kOffloadBytes) {
      text = write();
    } else {
      auto written = co_await detail::off_runtime(write);
      if (!written) co_return true;  // the writer itself failed: nothing to send, the connection stays
      text = std::move(*written);
    }
    const error_code ec = co_await link.write_text(text);
    co_return !ec;
  }

  static asio::awaitable<void> sleep(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    co_await t.async_wait(asio::use_awaitable);  // throws when the task is cancelled
  }

  static asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // Error texts name addresses without their query, but a message from elsewhere (a library, the
  // hub) could still quote the token: it is blanked out of every console line all the same.
  void say(const std::string& line) {
    if (!token_.empty() && line.find(token_) != std::string::npos) {
      std::string blanked = line;
      for (size_t at = blanked.find(token_); at != std::string::npos; at = blanked.find(token_, at + 1))
        blanked.replace(at, token_.size(), "…");
      tunables_.console(blanked);
      return;
    }
    tunables_.console(line);
  }
  void status(const std::string& text) {
    if (opts_.on_status && *opts_.on_status) (*opts_.on_status)(text);
  }

  AgentOptions opts_;
  tuning::Tunnel tunables_;
  std::string token_;  // the run's tunnel token, never to be printed
  std::minstd_rand rng_{std::random_device{}()};
};

asio::awaitable<zelvora::Error> run_session(std::shared_ptr<Session> session) {
  co_return co_await session->run();
}

}  // namespace

asio::awaitable<std::vector<std::string>> fetch_slugs(const HttpClient& client, std::string local) {
  HttpRequest req;
  req.url = std::string(text::strip_trailing_slashes(local)) + "/api/manifest";
  req.time_limit = 10000ms;
  auto res = co_await client.send(std::move(req));
  std::vector<std::string> slugs;
  if (!res || res->body_error) co_return slugs;
  // The status does not matter: whatever JSON came back is read.
  nlohmann::json v = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) co_return slugs;
  auto it = v.find("slugs");
  if (it == v.end() || !it->is_array()) co_return slugs;
  for (const auto& s : *it) {
    if (s.is_string()) slugs.push_back(s.get<std::string>());
  }
  co_return slugs;
}

asio::awaitable<zelvora::Error> tuning::run_agent(AgentOptions options, Tunnel tunables) {
  // The session's reader and its conversation share the connection; one strand keeps them in turn
  // even on a multi-threaded runtime.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // (No closure objects inside co_await expressions: g++ 12 destroys such temporaries twice.)
  auto task = run_session(std::make_shared<Session>(std::move(options), std::move(tunables)));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<zelvora::Error> run_agent(AgentOptions options) {
  co_return co_await tuning::run_agent(std::move(options), tuning::Tunnel());
}

}  // namespace zelvora_agent
