// A stand-in for the local HTTP server: answers every request with what the test's handler says,
// after an optional delay, and remembers what it was sent. One thread per connection, keep-alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  std::string method;  // exactly as sent
  std::string target;
  Pairs headers;       // names as sent
  std::string body;
  bool has_length = false;  // a content-length or chunked body was announced
  std::string header(const std::string& lower_name) const;  // first value, "" when absent
  size_t count(const std::string& lower_name) const;
};

struct Reply {
  unsigned status = 200;
  Pairs headers;  // sent as given; content-length is added
  std::string body;
  std::chrono::milliseconds delay{0};
  bool cut_body = false;  // announce the whole body, send half of it, then close
};

class LocalServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit LocalServer(Handler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;
  std::vector<SeenRequest> seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens (bound, then released).
unsigned short unused_port();

}  // namespace zv_test
