// The accept loop of the stand-in servers (the local server and the hub): a loopback listener whose
// connections are each served on a thread of their own.
//
// Stopping ends the accepting, shuts down every connection still being served (so that a thread
// waiting to read returns) and waits for their threads. A connection that `serve` hands over to
// someone else (a hub's tunnel) is that owner's to close.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace zv_test {

class AcceptLoop {
 public:
  // Runs on the connection's own thread; it may move the socket away.
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit AcceptLoop(Serve serve);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  unsigned short port() const;
  // Idempotent; the destructor calls it.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv_test
