/*
 * Converts hub addresses between schemes and carries out the sign-in exchanges, which are HTTP
 * calls with JSON replies. Password sign-in is a single POST on the caller's client. LINE sign-in
 * first fetches a page address and a state key, then polls with that key until the hub no longer
 * answers that it is pending; both steps build their own client. Replies are checked in a fixed
 * order: transport error, status, broken body, JSON syntax, then the members needed.
 */
#include "agent/hub.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

#include "agent/text.hpp"
#include "agent/tuning.hpp"

namespace zelvora_agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string swap_scheme(std::string_view address, std::string_view from1, std::string_view to1,
                        std::string_view from2, std::string_view to2) {
  // Trimming comes first, as a leading space would defeat the prefix tests.
  std::string_view s = text::trim_view(address);
  std::string out;
  if (s.starts_with(from1)) {
    out = std::string(to1) + std::string(s.substr(from1.size()));
  } else if (s.starts_with(from2)) {
    out = std::string(to2) + std::string(s.substr(from2.size()));
  } else {
    out = std::string(s);
  }
  // Stripping removes characters from the end only, so cutting to the new length is enough.
  // Callers append paths that begin with "/".
  out.resize(text::strip_trailing_slashes(out).size());
  return out;
}

// The JSON library reports bad text by throwing; the exception is turned into an error value here
// so that the callers have one kind of failure to handle.
zelvora::Result<json> read_json(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return zelvora::Error(std::string("error decoding response body: ") + e.what());
  }
}

// The member as text, when the value is an object that has it as a string.
std::optional<std::string> text_member(const json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  // A member of another type, such as a number or null, counts as absent.
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<zelvora::Result<json>> get_json(const HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::move(res).error();
  // The status is tested before body_error, so a refusal is reported by its status even if its
  // body broke off.
  if (res->status < 200 || res->status > 299) co_return status_error(res->status, url);
  if (res->body_error) co_return zelvora::Error(*res->body_error);
  co_return read_json(res->body);
}

}  // namespace

std::string ws_to_http(std::string_view address) {
  return swap_scheme(address, "wss://", "https://", "ws://", "http://");
}

std::string ws_url(std::string_view address) {
  return swap_scheme(address, "http://", "ws://", "https://", "wss://");
}

asio::awaitable<zelvora::Result<AccountLogin>> account_login(const HttpClient& client, std::string hub,
                                                             std::string user, std::string password) {
  HttpRequest req;
  req.method = "POST";
  req.url = ws_to_http(hub) + "/r/login";
  req.headers.emplace_back("content-type", "application/json");
  // A map-built object: members in ascending key order ("password" before "username").
  json body = json::object();
  body["username"] = user;
  body["password"] = password;
  // With its default handler, dump throws on text that is not valid UTF-8; here such bytes are
  // replaced by U+FFFD instead.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Copied because req is moved into send, while the status error still needs the address.
  const std::string url = req.url;
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::move(res).error();
  if (res->status < 200 || res->status > 299) co_return status_error(res->status, url);
  if (res->body_error) co_return zelvora::Error(*res->body_error);
  auto v = read_json(res->body);
  if (!v) co_return std::move(v).error();
  AccountLogin out;
  // The token may be missing without an error; only tunnel_id is required.
  out.token = text_member(*v, "token");
  auto id = text_member(*v, "tunnel_id");
  if (!id) co_return zelvora::Error("hub did not return tunnel_id");
  out.tunnel_id = std::move(*id);
  co_return out;
}

asio::awaitable<zelvora::Result<LineLoginStart>> line_login_begin(std::string hub) {
  auto client = new_hub_client();
  if (!client) co_return std::move(client).error();
  auto v = co_await get_json(*client, ws_to_http(hub) + "/r/line/begin");
  if (!v) co_return std::move(v).error();
  auto state = text_member(*v, "state");
  if (!state) co_return zelvora::Error("hub ไม่คืน state");
  auto url = text_member(*v, "url");
  if (!url) co_return zelvora::Error("hub ไม่คืน url");
  // Both members are strings, so the compiler would not notice a swap: url comes first in the
  // struct, though state is read first.
  co_return LineLoginStart{std::move(*url), std::move(*state)};
}

asio::awaitable<zelvora::Result<HubSession>> tuning::line_login_poll(std::string hub, std::string state,
                                                                     LinePoll tunables) {
  auto client = new_hub_client();
  if (!client) co_return std::move(client).error();
  // The state key goes in exactly as the hub issued it.
  const std::string url = ws_to_http(hub) + "/r/line/poll?state=" + state;
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + tunables.deadline;
  for (;;) {
    // Checked only before a request, so the first poll goes out at once, and a pause or a running
    // request may carry the total past the deadline.
    if (std::chrono::steady_clock::now() > deadline) co_return zelvora::Error("หมดเวลารอ LINE Login");
    HttpRequest req;
    req.url = url;
    auto res = co_await client->send(std::move(req));
    if (!res) co_return std::move(res).error();
    if (res->status < 200 || res->status > 299) {
      // A body that could not be read shows as empty.
      const std::string body = res->body_error ? std::string() : text::utf8_lossy(res->body);
      // The hub's answer is quoted in the error, made valid UTF-8 first because it may hold
      // arbitrary bytes.
      co_return zelvora::Error("poll ล้มเหลว (HTTP " + std::to_string(res->status) + "): " + body);
    }
    if (res->body_error) co_return zelvora::Error(*res->body_error);
    auto v = read_json(res->body);
    if (!v) co_return std::move(v).error();
    if (v->is_object()) {
      auto pending = v->find("pending");
      // Only a boolean true means keep waiting. A missing member, false or the string "true" falls
      // through, and the reply must then hold the credentials.
      if (pending != v->end() && pending->is_boolean() && pending->get<bool>()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, tunables.pause);
        // Suspends the coroutine without blocking its thread. If the wait is cancelled,
        // use_awaitable throws, so that case leaves as an exception rather than an error value.
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
    }
    // Unlike in account_login, the token is required here as well as the tunnel id.
    auto token = text_member(*v, "token");
    if (!token) co_return zelvora::Error("hub ไม่คืน token");
    auto id = text_member(*v, "tunnel_id");
    if (!id) co_return zelvora::Error("hub ไม่คืน tunnel_id");
    co_return HubSession{std::move(*id), std::move(*token)};
  }
}

asio::awaitable<zelvora::Result<HubSession>> line_login_poll(std::string hub, std::string state) {
  co_return co_await tuning::line_login_poll(std::move(hub), std::move(state), tuning::LinePoll());
}

}  // namespace zelvora_agent
