// The request and response types of our HTTP layer (built on Boost.Beast).
//
// A Request carries the method, the raw path and query string, the headers, the path parameters
// that the router matched, and a BodySource from which a handler pulls the body as a stream.
// Nothing of the body is read before the handler asks for it; a body the handler leaves unread is
// not limited, and the connection is closed after the response instead of being kept alive.
//
// A Response is a status, headers and a body that is either a complete byte string or a
// BodyStream pulled chunk by chunk while the response is written (files, ZIP archives): the
// writer asks for the next chunk only after the previous one has gone to the socket, so a slow
// client slows the producer down.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "common/runtime/runtime.hpp"

namespace zelvora_server::http {

namespace beast_http = boost::beast::http;
using Fields = beast_http::fields;
using zelvora::Error;
using zelvora::Result;
using zelvora::rt::Task;

// Every route reads at most this much request body (400 MiB).
inline constexpr uint64_t kBodyLimit = 419430400;

// Pull interface over the request body. read_some fills up to out.size() bytes and returns how
// many it wrote; 0 means the body has ended. An error (connection lost, malformed chunking, body
// over the limit) is final: later calls return it again.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<Result<size_t>> read_some(std::span<uint8_t> out) = 0;
  virtual bool finished() const = 0;
};

// Reads the whole body into memory, failing once more than `limit` bytes would be needed.
Task<Result<std::string>> read_all(BodySource& body, uint64_t limit = kBodyLimit);

struct Request {
  beast_http::verb method = beast_http::verb::unknown;
  std::string method_text;
  std::string path;   // as sent, not percent-decoded
  std::string query;  // after "?", not decoded; empty when absent
  Fields headers;
  std::map<std::string, std::string> params;  // percent-decoded path parameters
  BodySource* body = nullptr;                 // valid while the handler runs
  boost::asio::ip::address peer;              // the client's address; unspecified when unknown

  // The path parameter matched by the router ({id}, {slug}, {*path}).
  const std::string& param(const std::string& name) const;
};

// Pull interface for a streamed response body: fills `out` and returns the count, 0 at the end.
// An error aborts the response (the connection is closed, the client sees a truncated body).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Task<Result<size_t>> read(std::span<uint8_t> out) = 0;
  // Bytes the stream already holds in memory, handed over once before the first read so that the
  // writer can send them without copying; they stay valid as long as the stream. Empty by default.
  virtual std::span<const uint8_t> take_held() { return {}; }
};

// A body sent from an open file straight to the socket (sendfile): none of its bytes pass through
// the process. `owner` keeps the descriptor open while the response is written. Pieces that the
// page cache does not hold whole are sent from the blocking pool, so the connection's thread
// never waits for the disk.
struct FileRange {
  std::shared_ptr<const void> owner;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  beast_http::status status = beast_http::status::ok;
  Fields headers;
  std::variant<std::string, std::shared_ptr<BodyStream>, FileRange> body;
  // For streamed bodies: the length when known (sent as content-length), else chunked encoding.
  std::optional<uint64_t> stream_length;
  // Largest chunk handed to the stream per read.
  size_t stream_chunk = 4096;

  static Response json_text(std::string body, beast_http::status status = beast_http::status::ok);
  static Response text(beast_http::status status, std::string body);
  static Response empty(beast_http::status status);
  static Response bytes(std::string body, std::string content_type);
  static Response stream(std::shared_ptr<BodyStream> s, std::optional<uint64_t> length,
                         std::string content_type);
  static Response file(FileRange range, std::string content_type);

  // Appends one more header (set-cookie headers never replace each other).
  Response& append_header(std::string_view name, std::string_view value);
};

// A plain-text refusal of the HTTP layer's readers, raised by the extractors: its kind (Invalid,
// TooLarge, UnsupportedType, Unprocessable) and its text. The router's error hook answers it with
// the status of its kind, as text/plain.
struct Rejection {
  zelvora::ErrorKind kind;
  std::string text;
};

}  // namespace zelvora_server::http
