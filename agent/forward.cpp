/*
 * Replays a hub request against the local server and builds the reply. The request is checked, its
 * headers are filtered and its base64 body is decoded before the client sends it; the response
 * then goes back with filtered headers and an encoded body. An error value from any of these steps
 * becomes a 502 reply under the request's own id. Bodies of kOffloadBytes or more are converted
 * through off_runtime instead of inline.
 */
#include "agent/forward.hpp"

#include <unordered_set>

#include "agent/base64.hpp"
#include "agent/offload.hpp"
#include "agent/text.hpp"
#include "agent/tuning.hpp"

namespace zelvora_agent {

namespace asio = boost::asio;

namespace {

// Request header values may carry any byte but the control characters (tab excepted) and DEL.
bool request_value_ok(std::string_view v) {
  for (char ch : v) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below without
    // this cast.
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

// The message travels twice: in plain form in the error field, and base64-encoded in the body,
// since reply bodies are encoded on success too.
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

std::vector<std::pair<std::string, std::string>> reply_headers(const HeaderList& headers) {
  static const std::unordered_set<std::string> kDropped = {"upgrade", "connection", "keep-alive",
                                                           "content-length", "transfer-encoding"};
  // Parallel lists: values[k] holds the values for order[k]. Set-Cookie: a, Content-Type: x,
  // set-cookie: b comes out as both cookies in arrival order, then the content type.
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
    // The set holds lower-case names, so this test relies on the names having been lowered above.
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
  // Trailing slashes go from the base because the path brings its own.
  out.url = std::string(text::strip_trailing_slashes(local)) + req.path;
  out.method = req.method;
  for (auto& [name, value] : req.headers) {
    // An unfit pair is skipped on its own; the request still goes out with the others.
    if (!text::is_token(name) || !request_value_ok(value)) continue;
    out.headers.emplace_back(text::ascii_lower(name), std::move(value));
  }
  if (req.body) {
    // Capturing by reference works across the co_await because req lives in this coroutine's frame
    // until it ends.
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
  // A response cut off midway is reported as a failure, so a partial body is not passed on as
  // complete.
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
    // The id was moved into r above, so a failure from here on must take it from there, not from
    // req.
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
