#include "server/http/connection_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

ConnectionBody::ConnectionBody(beast::tcp_stream& s, beast::flat_buffer& b, RequestParser& p)
    : stream_(s), buffer_(b), parser_(p) {
  if (parser_.is_done()) return;  // no body: nothing to set up
  head_done_ = std::chrono::steady_clock::now();
  if (auto cl = parser_.content_length(); cl && *cl > kBodyLimit) error_ = Error::too_large("length limit exceeded");
  // A chunk is judged by its announced size, before its data: a chunk that cannot fit the limit
  // would otherwise hold the handler until the client sent (or failed to send) it all. A size no
  // body length can have (beyond the signed 64-bit range, where a length would overflow) is
  // malformed rather than merely too large.
  if (parser_.chunked()) {
    on_chunk_header_ = [this](uint64_t size, beast::string_view, beast::error_code& ec) {
      if (size > uint64_t(INT64_MAX)) {
        chunk_fault_ = Error("chunk size out of range");
        ec = beast_http::error::bad_chunk;
      } else if (size > kBodyLimit - announced_) {
        chunk_fault_ = Error::too_large("length limit exceeded");
        ec = beast_http::error::body_limit;
      } else {
        announced_ += size;
      }
    };
    parser_.on_chunk_header(on_chunk_header_);
  }
  // Reads take as much as the buffer can hold; without room the socket is read 512 bytes at a time.
  buffer_.reserve(kReadBufferLimit);
}

Task<Result<size_t>> ConnectionBody::read_some(std::span<uint8_t> out) {
  if (error_) co_return *error_;
  if (out.empty()) co_return size_t(0);
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    // The deadline moves on with every byte received, at the minimum rate; a wait for more ends
    // at the deadline or after the idle time-out, whichever comes first. One already past fails a
    // read that has to wait (what the buffer holds is still taken).
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = head_done_ + kBodyGrace +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(double(total_) / double(kMinBodyRate)));
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(kIdleTimeout, deadline - now));
    auto [ec, n] = co_await beast_http::async_read_some(stream_, buffer_, parser_, as_tuple_awaitable);
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) {
      if (chunk_fault_) error_ = *chunk_fault_;
      // The buffer is full and the parser still wants more: a chunk line or the trailers are
      // longer than any head may be.
      else if (ec == beast_http::error::buffer_overflow) error_ = Error::too_large("chunk line or trailers too long");
      else error_ = Error(ec == beast::error::timeout ? "timed out reading the body" : ec.message());
      co_return *error_;
    }
    size_t got = out.size() - parser_.get().body().size;
    if (got == 0) continue;
    total_ += got;
    if (total_ > kBodyLimit) {
      error_ = Error::too_large("length limit exceeded");
      co_return *error_;
    }
    co_return got;
  }
  co_return size_t(0);
}

bool ConnectionBody::finished() const { return parser_.is_done(); }

}  // namespace zelvora_server::http
