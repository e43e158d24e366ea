// The two halves of a connection's I/O, used only by the server loop (server.cpp): the request body
// read from the socket as the handler pulls it, and the response written to the socket.
//
// They live in files of their own because Beast's read and write operations over a tcp_stream are
// the heaviest templates of the server: each file compiles on its own, in parallel with the others.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "server/http/message.hpp"

namespace zelvora_server::http {

// A request head or body, or a response, that sends or takes nothing for this long ends the
// connection.
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);

// A connection's read buffer holds at most this much. What the parser needs whole before it takes
// any of it (a request head, a chunk line with its extensions, the trailers) must fit: beyond,
// the read fails instead of the buffer growing with what the client sends.
inline constexpr size_t kReadBufferLimit = 64 * 1024;

// A body's deadline: kBodyGrace after its head, plus the time its bytes so far take at
// kMinBodyRate (bytes per second). See server.hpp.
inline constexpr auto kBodyGrace = std::chrono::seconds(5);
inline constexpr uint64_t kMinBodyRate = 16 * 1024;

using RequestParser = beast_http::request_parser<beast_http::buffer_body>;

// The body of the request being handled, read from the connection's socket as the handler asks.
// Each read returns what has arrived, waiting for at least one byte, within the body's deadline
// and the idle time-out; a read that misses them closes the socket.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(boost::beast::tcp_stream& s, boost::beast::flat_buffer& b, RequestParser& p);
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;

  Task<Result<size_t>> read_some(std::span<uint8_t> out) override;
  bool finished() const override;

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::chrono::steady_clock::time_point head_done_;  // set when there is a body
  uint64_t total_ = 0;
  uint64_t announced_ = 0;  // the sizes of the chunks begun so far
  std::optional<Error> error_;
  std::optional<Error> chunk_fault_;  // why a chunk header was refused
  // Held by reference in the parser: the object is neither copied nor moved.
  std::function<void(uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_header_;
};

// The status line and fields of a response as they go on the wire, with the empty line after them.
std::string head_text(const beast_http::response_header<>& h);

// Writes `res`; returns false when the connection must be closed (write failure or aborted body).
Task<bool> write_response(boost::beast::tcp_stream& stream, Response& res, bool head, bool keep_alive,
                          unsigned version);

// The part of write_response that sends a FileRange body after `msg`, the header (file_writer.cpp).
Task<bool> write_file_response(boost::beast::tcp_stream& stream, beast_http::response<beast_http::empty_body>& msg,
                               const FileRange& file, bool head);

}  // namespace zelvora_server::http
