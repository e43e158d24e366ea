/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, with the
 * descriptors and thread handles kept in a state under one mutex. Stopping depends on its order:
 * set the flag, wake the accept thread and join it, shut down the sockets still served, then join
 * their threads.
 */
#include "agent/tests/support/accept_loop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace zv_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The threads hold a plain pointer to this, so stop() must have joined them before it is
// destroyed.
struct AcceptLoop::State {
  Serve serve;
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  unsigned short port = 0;
  std::thread accept_thread;

  std::mutex mu;
  bool stopping = false;
  bool stopped = false;
  // Connections whose thread still serves them. One entry per connection: a descriptor closed and
  // reused by a new connection may stand in the list twice for a moment.
  std::vector<int> live_fds;
  std::vector<std::thread> threads;

  // Erases one entry only, since an equal number further on belongs to another connection.
  void forget(int fd) {
    std::lock_guard lock(mu);
    auto it = std::find(live_fds.begin(), live_fds.end(), fd);
    if (it != live_fds.end()) live_fds.erase(it);
  }
};

AcceptLoop::AcceptLoop(Serve serve) : state_(std::make_shared<State>()) {
  state_->serve = std::move(serve);
  // Port 0 lets the system pick a free port, which can be read back only after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([s = state_.get()] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(s->ctx);
      boost::system::error_code ec;
      s->acceptor.accept(*sock, ec);
      std::lock_guard lock(s->mu);
      // The wake-up connection from stop() ends here, unserved; a failed accept ends the loop as
      // well.
      if (ec || s->stopping) return;
      sock->set_option(tcp::no_delay(true), ec);
      const int fd = sock->native_handle();
      s->live_fds.push_back(fd);
      s->threads.emplace_back([s, sock, fd]() mutable {
        s->serve(*sock);
        sock.reset();
        s->forget(fd);
      });
    }
  });
}

AcceptLoop::~AcceptLoop() { stop(); }

unsigned short AcceptLoop::port() const { return state_->port; }

void AcceptLoop::stop() {
  {
    std::lock_guard lock(state_->mu);
    // A later call returns at once, without waiting for anything.
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stopping = true;
  }
  // Closing the acceptor does not wake a blocked accept; a connection does.
  {
    boost::system::error_code ec;
    tcp::socket poke(state_->ctx);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  }
  state_->accept_thread.join();
  boost::system::error_code ec;
  state_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    // Shuts down without closing: a blocked read returns, while the descriptor stays with its
    // owner.
    for (int fd : state_->live_fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins run without the mutex, which each ending thread needs in
    // forget().
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace zv_test
