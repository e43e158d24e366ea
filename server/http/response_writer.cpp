#include "server/http/connection_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string head_text(const beast_http::response_header<>& h) {
  // Beast's serializer writes the same bytes, but through views over many small buffers whose
  // every step costs more than the copy: for the small answers that most requests get, that was
  // the larger part of all the work a request took.
  const unsigned version = h.version(), code = h.result_int();
  const std::string_view reason = h.reason();
  size_t size = 13 + reason.size() + 4;
  for (const auto& f : h) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  const char start[] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10), ' ',
                        char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  out.append(start, sizeof start);
  out.append(reason);
  out.append("\r\n");
  for (const auto& f : h) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

namespace {

// The head every kind of answer starts from: the status, the version, the handler's fields and
// whether the connection stays.
template <class Message>
void set_head(Message& msg, const Response& res, bool keep_alive, unsigned version) {
  msg.result(res.status);
  msg.version(version);
  for (const auto& f : res.headers) msg.insert(f.name_string(), f.value());
  msg.keep_alive(keep_alive);
}

// A streamed body, pulled piece by piece: each piece is asked for only once the one before has
// gone to the socket. The header goes out together with the first piece in one write. A piece the
// stream already holds is sent from its own memory; the chunk buffer is made only when the stream
// is read. Without a length the body is chunked; with one, a stream that gives more or less ends
// the connection instead of the answer.
Task<bool> write_streamed(beast::tcp_stream& stream, const Response& res, BodyStream& src, bool keep_alive,
                          unsigned version) {
  beast_http::response<beast_http::buffer_body> msg;
  set_head(msg, res, keep_alive, version);
  if (res.stream_length) msg.content_length(*res.stream_length);
  else msg.chunked(true);
  beast_http::response_serializer<beast_http::buffer_body> sr(msg);
  std::span<const uint8_t> piece = src.take_held();
  std::unique_ptr<uint8_t[]> chunk;
  const size_t chunk_size = std::max<size_t>(res.stream_chunk, 1);
  uint64_t sent = 0;
  for (;;) {
    if (piece.empty()) {
      if (!chunk) chunk = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
      auto got = co_await src.read(std::span<uint8_t>(chunk.get(), chunk_size));
      if (!got) co_return false;  // truncated: the client sees the connection end early
      piece = std::span<const uint8_t>(chunk.get(), *got);
    }
    const bool end = piece.empty();
    if (end) {
      if (res.stream_length && sent != *res.stream_length) co_return false;
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    } else {
      if (res.stream_length && sent + piece.size() > *res.stream_length) co_return false;
      msg.body().data = const_cast<uint8_t*>(piece.data());
      msg.body().size = piece.size();
      msg.body().more = true;
      sent += piece.size();
      piece = {};
    }
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await beast_http::async_write(stream, sr, as_tuple_awaitable);
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (end) co_return true;
  }
}

}  // namespace

Task<bool> write_response(beast::tcp_stream& stream, Response& res, bool head, bool keep_alive, unsigned version) {
  stream.expires_after(kIdleTimeout);
  if (auto* text = std::get_if<std::string>(&res.body)) {
    // The header as text, then the body as it is, in one write.
    beast_http::response<beast_http::empty_body> msg;
    set_head(msg, res, keep_alive, version);
    msg.content_length(text->size());
    const std::string header = head_text(msg.base());
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(header),
                                                   head ? asio::const_buffer() : asio::buffer(*text)};
    auto [ec, n] = co_await asio::async_write(stream, pieces, as_tuple_awaitable);
    co_return !ec;
  }

  if (auto* file = std::get_if<FileRange>(&res.body)) {
    beast_http::response<beast_http::empty_body> msg;
    set_head(msg, res, keep_alive, version);
    msg.content_length(file->length);
    co_return co_await write_file_response(stream, msg, *file, head);
  }

  auto& src = std::get<std::shared_ptr<BodyStream>>(res.body);
  if (!head) co_return co_await write_streamed(stream, res, *src, keep_alive, version);
  beast_http::response<beast_http::empty_body> msg;
  set_head(msg, res, keep_alive, version);
  if (res.stream_length) msg.content_length(*res.stream_length);
  beast_http::response_serializer<beast_http::empty_body> sr(msg);
  auto [ec, n] = co_await beast_http::async_write_header(stream, sr, as_tuple_awaitable);
  co_return !ec;
}

}  // namespace zelvora_server::http
