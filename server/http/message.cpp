/*
 * Builds the responses that handlers return and reads a request body into one string. The Response
 * builders differ in which alternative of the body variant they fill and in whether they set a
 * content type or a stream length; the writer works from those fields.
 */
#include "server/http/message.hpp"

namespace zelvora_server::http {

const std::string& Request::param(const std::string& name) const {
  // Static, so that the returned reference stays valid for an unknown name. The caller cannot tell
  // a missing parameter from an empty one.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

Task<Result<std::string>> read_all(BodySource& body, uint64_t limit) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await body.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    // Checked before the append: with a limit of 10 and 8 bytes held, 2 more are accepted and 3
    // more fail the whole read.
    if (out.size() + *n > limit) co_return Error::too_large("length limit exceeded");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

Response Response::json_text(std::string body, beast_http::status status) {
  Response r;
  r.status = status;
  r.headers.set(beast_http::field::content_type, "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(beast_http::status status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Sets no content type, unlike the other builders.
Response Response::empty(beast_http::status status) {
  Response r;
  r.status = status;
  r.body = std::string();
  return r;
}

Response Response::bytes(std::string body, std::string content_type) {
  Response r;
  r.headers.set(beast_http::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

Response Response::stream(std::shared_ptr<BodyStream> s, std::optional<uint64_t> length, std::string content_type) {
  Response r;
  r.headers.set(beast_http::field::content_type, content_type);
  r.body = std::move(s);
  r.stream_length = length;
  return r;
}

Response Response::file(FileRange range, std::string content_type) {
  Response r;
  r.headers.set(beast_http::field::content_type, content_type);
  // The length of the range, not of the file: 50 bytes from offset 100 announce 50.
  r.stream_length = range.length;
  r.body = std::move(range);
  return r;
}

Response& Response::append_header(std::string_view name, std::string_view value) {
  // insert adds a line beside any of the same name, so passing content-type to a response that
  // already has one would send both.
  headers.insert(name, value);
  return *this;
}

}  // namespace zelvora_server::http
