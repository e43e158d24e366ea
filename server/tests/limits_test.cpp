// The real server program (ZV_SERVER_BIN) under hostile clients, watched from outside: a huge JSON
// body costs it no memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "server/tests/support/temp_dir.hpp"
#include "server/tests/support/test_server.hpp"

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerProcess;
using testing::wait_until;

// One client connection with plain blocking calls; requests on it keep the connection alive.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  bool readable_within(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(d.count())) > 0;
  }

  // One response with a content length; status 0 when the connection ends first.
  testing::Reply read_reply() {
    testing::Reply r;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon), value = line.substr(colon + 2);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace_back(name, value);
      at = next;
    }
    while (buf_.size() < length)
      if (!fill()) return testing::Reply{};
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  testing::Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!send(req)) return testing::Reply{};
    return read_reply();
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, size_t(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = testing::server_program();
    if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
    bin_ = *bin;
    fs::create_directories(tmp_ / "inbox");
  }
  std::unique_ptr<ServerProcess> start(std::optional<uint64_t> open_files = std::nullopt) {
    auto p = std::make_unique<ServerProcess>(bin_, tmp_ / "data", tmp_ / "inbox", "", tmp_ / "server.log", open_files);
    auto port = p->wait_port();
    if (port) port_ = *port;
    return p;
  }
  // The resident memory once it has stopped moving (the start's background work settles).
  static uint64_t settled_rss_kib(const ServerProcess& p) {
    uint64_t last = p.status_kib("VmRSS").value_or(0);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      uint64_t now = p.status_kib("VmRSS").value_or(0);
      if (now <= last + 256 && last <= now + 256) return now;
      last = now;
    }
    return last;
  }

  std::string bin_;
  zelvora_test::TempDir tmp_;
  uint16_t port_ = 0;
};

TEST_F(Limits, TenMegabytesOfBracketsCostNoMemory) {
  auto server = start();
  ASSERT_NE(port_, 0) << server->log_text();
  // Warm up the paths the big request takes, then take the resident memory as it stands.
  for (int i = 0; i < 3; ++i) {
    Conn warm(port_);
    auto r = warm.request("POST", "/api/auth/login", std::string(100, '['), {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 400);
  }
  const uint64_t before = settled_rss_kib(*server);

  const size_t size = 10 * 1000 * 1000;
  Conn c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(size) + "\r\n\r\n"));
  // A server that refuses from the declared length answers before the body; otherwise the body
  // goes out in full and the answer follows it.
  if (!c.readable_within(3000ms)) {
    const std::string piece(64 * 1024, '[');
    for (size_t sent = 0; sent < size; sent += piece.size())
      if (!c.send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) break;
  }
  auto reply = c.read_reply();
  EXPECT_EQ(reply.status, 413) << reply.body;

  // Still serving, and the memory is where it was.
  Conn after_conn(port_);
  EXPECT_EQ(after_conn.request("GET", "/api/health").status, 200);
  const uint64_t after = settled_rss_kib(*server);
  std::cout << "server resident memory: " << before / 1024 << " MB before, " << after / 1024
            << " MB after the 10 MB body (peak " << server->status_kib("VmHWM").value_or(0) / 1024 << " MB)\n";
  EXPECT_LE(after, before + 8 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace zelvora_server
