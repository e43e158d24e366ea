#include "agent/forward.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "agent/base64.hpp"
#include "agent/offload.hpp"
#include "agent/text.hpp"
#include "agent/tuning.hpp"

namespace zelvora_agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

zelvora::Error not_req(const std::string& why) { return zelvora::Error(why + ", expected struct ReqMsg"); }

// Request header values may carry any byte but the control characters (tab excepted) and DEL.
bool request_value_ok(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 9) continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// Reply header values travel back as JSON text: printable ASCII and tab only.
bool reply_value_ok(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 9) continue;
    if (c < 32 || c > 126) return false;
  }
  return true;
}

RespMsg failure(std::string id, const std::string& message) {
  RespMsg r;
  r.id = std::move(id);
  r.status = 502;
  r.headers = {{"content-type", "text/plain"}};
  r.body = base64::encode("tunnel forward error: " + message);
  r.error = message;
  return r;
}

}  // namespace

zelvora::Result<ReqMsg> parse_req_msg(std::string_view text) {
  json v;
  bool duplicate = false;
  try {
    // A member of the message given twice would leave it to chance which value is forwarded.
    // (Members nested inside ignored members are not the message's own and are not checked.)
    std::unordered_set<std::string> seen;
    v = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
        duplicate = true;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return zelvora::Error(e.what());
  }
  if (duplicate) return not_req("duplicate member");
  if (!v.is_object()) return not_req("invalid type: " + std::string(v.type_name()));
  ReqMsg m;
  for (const char* name : {"id", "method", "path"}) {
    auto it = v.find(name);
    if (it == v.end()) return not_req(std::string("missing field `") + name + "`");
    if (!it->is_string()) return not_req(std::string("invalid type for `") + name + "`");
  }
  m.id = v["id"].get<std::string>();
  m.method = v["method"].get<std::string>();
  m.path = v["path"].get<std::string>();
  auto h = v.find("headers");
  if (h == v.end()) return not_req("missing field `headers`");
  if (!h->is_array()) return not_req("invalid type for `headers`");
  for (const auto& pair : *h) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return not_req("invalid header pair");
    }
    m.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  auto b = v.find("body");
  if (b != v.end() && !b->is_null()) {
    if (!b->is_string()) return not_req("invalid type for `body`");
    m.body = b->get<std::string>();
  }
  return m;
}

std::string write_resp_msg(const RespMsg& msg) {
  // Written by hand around the body: it is Base64 (nothing to escape) and can be megabytes long,
  // which the general JSON writer would check byte by byte. Everything else goes through it.
  using ordered = nlohmann::ordered_json;
  auto text = [](const std::string& s) { return ordered(s).dump(-1, ' ', false, ordered::error_handler_t::replace); };
  ordered headers = ordered::array();
  for (const auto& [name, value] : msg.headers) headers.push_back({name, value});
  std::string out;
  out.reserve(msg.body.size() + 128);
  out += "{\"id\":";
  out += text(msg.id);
  out += ",\"status\":";
  out += std::to_string(msg.status);
  out += ",\"headers\":";
  out += headers.dump(-1, ' ', false, ordered::error_handler_t::replace);
  out += ",\"body\":";
  if (msg.body.find_first_of("\"\\") == std::string::npos &&
      std::all_of(msg.body.begin(), msg.body.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out += '"';
    out += msg.body;
    out += '"';
  } else {
    out += text(msg.body);
  }
  out += ",\"error\":";
  out += msg.error ? text(*msg.error) : std::string("null");
  out += '}';
  return out;
}

std::vector<std::pair<std::string, std::string>> reply_headers(const HeaderList& headers) {
  static const std::unordered_set<std::string> kDropped = {"upgrade", "connection", "keep-alive",
                                                           "content-length", "transfer-encoding"};
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> values;
  for (const auto& [raw_name, value] : headers) {
    std::string name = text::ascii_lower(raw_name);
    size_t k = 0;
    while (k < order.size() && order[k] != name) ++k;
    if (k == order.size()) {
      order.push_back(name);
      values.emplace_back();
    }
    values[k].push_back(value);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t k = 0; k < order.size(); ++k) {
    if (kDropped.count(order[k])) continue;
    for (auto& v : values[k]) {
      if (reply_value_ok(v)) out.emplace_back(order[k], std::move(v));
    }
  }
  return out;
}

asio::awaitable<RespMsg> tuning::forward_request(const HttpClient& client, std::string local, ReqMsg req,
                                                 std::chrono::milliseconds limit) {
  if (!req.path.starts_with("/")) {
    co_return failure(std::move(req.id), "path must begin with \"/\": " + req.path);
  }
  if (!text::is_token(req.method)) co_return failure(std::move(req.id), "invalid HTTP method");
  HttpRequest out;
  out.url = std::string(text::strip_trailing_slashes(local)) + req.path;
  out.method = req.method;
  for (auto& [name, value] : req.headers) {
    if (!text::is_token(name) || !request_value_ok(value)) continue;
    out.headers.emplace_back(text::ascii_lower(name), std::move(value));
  }
  if (req.body) {
    auto decode = [&] { return base64::decode(*req.body); };
    std::optional<zelvora::Result<std::string>> bytes;
    if (req.body->size() < detail::kOffloadBytes) {
      bytes.emplace(decode());
    } else {
      bytes.emplace(co_await detail::off_runtime(decode));
    }
    if (!*bytes) co_return failure(std::move(req.id), bytes->error().message());
    out.body = std::move(**bytes);
  }
  out.time_limit = limit;
  auto res = co_await client.send(std::move(out));
  if (!res) co_return failure(std::move(req.id), res.error().message());
  if (res->body_error) co_return failure(std::move(req.id), *res->body_error);
  RespMsg r;
  r.id = std::move(req.id);
  r.status = res->status;
  r.headers = reply_headers(res->headers);
  auto encode = [&] { return base64::encode(res->body); };
  if (res->body.size() < detail::kOffloadBytes) {
    r.body = encode();
  } else {
    auto encoded = co_await detail::off_runtime(encode);
    if (!encoded) co_return failure(std::move(r.id), encoded.error().message());
    r.body = std::move(*encoded);
  }
  co_return r;
}

asio::awaitable<RespMsg> forward_request(const HttpClient& client, std::string local, ReqMsg req) {
  co_return co_await tuning::forward_request(client, std::move(local), std::move(req),
                                             tuning::Tunnel().forward_limit);
}

}  // namespace zelvora_agent
