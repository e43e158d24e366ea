// Responses whose body is a file: the header goes out with MSG_MORE so that it leaves together with
// the first bytes of the file, and the file goes from the page cache to the socket with sendfile,
// without a copy through the process.
//
// The connection's thread sends only what the page cache holds whole (cachestat tells, one cheap
// system call); any other piece is sent from the blocking pool, which then waits for the disk
// instead. A socket that is full is waited for on the connection's own loop, with the idle time-out.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>

#include "server/http/connection_io.hpp"

namespace zelvora_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451  // Linux 6.5 and later, on every architecture
#endif

// Whether the page cache holds every page of the range; false when that is not known (a kernel
// without cachestat): the blocking pool sends it then.
bool resident(int fd, uint64_t offset, uint64_t length) {
  static std::atomic<bool> unsupported{false};
  if (length == 0) return true;
  if (unsupported.load(std::memory_order_relaxed)) return false;
  struct {
    uint64_t off, len;
  } range{offset, length};
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  if (::syscall(SYS_cachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return false;
  }
  static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t pages = (offset + length - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

// One sendfile; the count sent, or -errno.
ssize_t send_piece(int socket, int fd, uint64_t& offset, uint64_t left) {
  off_t at = off_t(offset);
  ssize_t n = ::sendfile(socket, fd, &at, size_t(std::min<uint64_t>(left, 1u << 30)));
  if (n < 0) return -errno;
  offset = uint64_t(at);
  return n;
}

// Waits until the socket takes more bytes; false on time-out or failure.
Task<bool> writable(beast::tcp_stream& stream) {
  asio::steady_timer timer(stream.socket().get_executor(), kIdleTimeout);
  auto r = co_await (stream.socket().async_wait(asio::socket_base::wait_write, as_tuple_awaitable) ||
                     timer.async_wait(as_tuple_awaitable));
  if (r.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(r));
}

}  // namespace

Task<bool> write_file_response(beast::tcp_stream& stream, beast_http::response<beast_http::empty_body>& msg,
                               const FileRange& file, bool head) {
  const std::string header = head_text(msg.base());
  stream.expires_after(kIdleTimeout);
  if (head || file.length == 0) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), as_tuple_awaitable);
    co_return !ec;
  }

  auto& socket = stream.socket();
  // Asio makes the socket non-blocking with its first operation; asking again costs a system call.
  if (!socket.native_non_blocking()) {
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
  }
  const int sock = socket.native_handle();

  // The header waits in the socket (MSG_MORE) for the file's first bytes; what the socket does not
  // take at once goes through the ordinary write.
  ssize_t put = ::send(sock, header.data(), header.size(), MSG_NOSIGNAL | MSG_MORE);
  if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
  const size_t done = put > 0 ? size_t(put) : 0;
  if (done < header.size()) {
    auto [wec, n] = co_await asio::async_write(stream, asio::buffer(header.data() + done, header.size() - done),
                                               as_tuple_awaitable);
    if (wec) co_return false;
  }

  uint64_t offset = file.offset;
  const uint64_t end = file.offset + file.length;
  while (offset < end) {
    const uint64_t left = end - offset;
    ssize_t n;
    if (resident(file.fd, offset, left)) {
      n = send_piece(sock, file.fd, offset, left);
    } else {
      auto job = [sock, fd = file.fd, &offset, left] { return send_piece(sock, fd, offset, left); };
      auto sent = co_await zelvora::rt::spawn_blocking(std::move(job));
      if (!sent) co_return false;
      n = *sent;
    }
    if (n > 0) continue;
    // A file that got shorter than its content-length: the client must see the response cut.
    if (n == 0) co_return false;
    if (n == -EINTR) continue;
    if (n != -EAGAIN && n != -EWOULDBLOCK) co_return false;
    if (!co_await writable(stream)) co_return false;
  }
  co_return true;
}

}  // namespace zelvora_server::http
