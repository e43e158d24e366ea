// A hub for the tests and the tunnel benchmark: the sign-in endpoints answer what the test's
// handler says, and each tunnel connection on "/r/connect/{id}" is handed to the test (or, in
// public mode, kept by the hub, which then forwards requests to "/t/{id}/..." through it like the
// real hub). Plain TCP, or TLS with the test certificate authority. Blocking, one thread per
// connection; reads on a tunnel give up after 30 seconds so that a missing message fails a test
// rather than hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tests/support/local_server.hpp"

namespace zv_test {

struct HubReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool cut_body = false;  // announce the whole body, send half of it, then close
};

class TunnelConn {
 public:
  virtual ~TunnelConn() = default;
  const std::string& target() const { return target_; }  // "/r/connect/<id>[?token=...]"
  // The next text message (binary ones are skipped); nothing once the connection is closed.
  virtual std::optional<std::string> read_text() = 0;
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual bool ping(const std::string& payload) = 0;
  virtual void close() = 0;  // a close handshake
  virtual void drop() = 0;   // the socket goes away without one
  std::vector<std::string> pongs() const;

 protected:
  std::string target_;
  std::shared_ptr<std::vector<std::string>> pongs_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> pong_mu_ = std::make_shared<std::mutex>();
};

class TestHub {
 public:
  explicit TestHub(bool tls = false);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::string http_base() const;  // "http://127.0.0.1:<port>" or "https://localhost:<port>"
  std::string ws_base() const;    // "ws://…" or "wss://…"
  unsigned short port() const;

  // Answers the hub's HTTP endpoints (everything that is not a tunnel or, in public mode, "/t/").
  void on_http(std::function<HubReply(const SeenRequest&)> handler);
  std::vector<SeenRequest> http_seen() const;

  // Refuses tunnel handshakes with this status (0: accept them).
  void refuse_tunnels(unsigned status);
  // The next tunnel connection, in arrival order; nothing when none came in time.
  std::unique_ptr<TunnelConn> next_tunnel(std::chrono::milliseconds timeout);
  size_t tunnels_accepted() const;

  // Public mode: the hub keeps the latest tunnel itself and forwards "/t/<id>/<rest>" through it.
  void serve_public();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv_test
