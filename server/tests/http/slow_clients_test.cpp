// The real server program (ZV_SERVER_BIN) at its connection cap, watched from outside: under an
// open-file limit of 256 it holds at most 112 connections. Bodies that trickle, and clients that
// keep sending after a refusal, hold their connections for a bounded time only, after which others
// get in again; clients that send whole requests while the cap is full are answered, not dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Conn = testing::ClientConn;
using testing::ServerProcess;

// Sends one byte to each connection every `every`, on a thread of its own, until destroyed.
class Trickle {
 public:
  Trickle(std::vector<std::unique_ptr<Conn>>& conns, std::chrono::milliseconds every)
      : thread_([this, &conns, every] {
          std::unique_lock lk(m_);
          while (!cv_.wait_for(lk, every, [this] { return done_; }))
            for (auto& c : conns) c->send("a");
        }) {}
  ~Trickle() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = testing::server_program();
    if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
    fs::create_directories(tmp_ / "inbox");
    server_ = std::make_unique<ServerProcess>(*bin, tmp_ / "data", tmp_ / "inbox", "", tmp_ / "server.log", 256);
    auto port = server_->wait_port();
    ASSERT_TRUE(port.has_value()) << server_->log_text();
    port_ = *port;
    ASSERT_NE(server_->log_text().find("at most 112 connections at once"), std::string::npos) << server_->log_text();
    ASSERT_EQ(Conn(port_).request("GET", "/api/health").status, 200);
  }

  // `n` connections, each of which has sent `opening`.
  std::vector<std::unique_ptr<Conn>> open(int n, const std::string& opening) {
    std::vector<std::unique_ptr<Conn>> out;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Conn>(port_, 10s);
      if (c->connected()) c->send(opening);
      out.push_back(std::move(c));
    }
    return out;
  }

  // When GET /api/health was first answered on a new connection, counted from `from`; nothing
  // when it was not within `limit`.
  std::optional<Clock::duration> health_answered(Clock::time_point from, Clock::duration limit) {
    while (Clock::now() - from < limit) {
      if (Conn(port_, 5s).request("GET", "/api/health").status == 200) return Clock::now() - from;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  zelvora_test::TempDir tmp_;
  std::unique_ptr<ServerProcess> server_;
  uint16_t port_ = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(SlowClients, TricklingBodiesAreCutAtTheirDeadline) {
  // More clients than the cap announce a small JSON body, without signing in, and send it one
  // byte every two seconds: each would take a day and a half.
  auto slow = open(120, "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: 60000\r\n\r\n{");
  const auto flooded = Clock::now();
  Trickle trickle(slow, 2000ms);

  // The cap is full now; once the bodies' deadline has passed, others are answered again, while the
  // trickling goes on.
  auto answered = health_answered(flooded, 30s);
  ASSERT_TRUE(answered.has_value()) << "GET /api/health not answered in 30 s\n" << server_->log_text();
  std::cout << "health answered " << seconds(*answered) << " s after the trickling bodies came\n";
  // Every trickling client lost its connection at its deadline (those beyond the cap after they
  // got in).
  int closed = 0;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        closed = 0;
        for (auto& c : slow) closed += c->closed_within(0ms);
        return closed == 120;
      },
      25s))
      << closed << " of 120 closed";
}

TEST_F(SlowClients, ARefusalLingersAFewSecondsHoweverTheClientKeepsSending) {
  // More clients than the cap begin an upload of 100 MB to an event that does not exist, are
  // refused at once, and go on sending their body one byte every two seconds.
  auto refused = open(120, "POST /api/events/no-such-event/photos HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 100000000\r\n\r\n--x");
  const auto flooded = Clock::now();
  Trickle trickle(refused, 2000ms);
  // The refusal reached those the server took in (the others wait in the listen queue).
  int answered_4xx = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = refused[size_t(i)]->read_reply();
    answered_4xx += r.status >= 400 && r.status < 500;
  }
  EXPECT_EQ(answered_4xx, 20);

  auto answered = health_answered(flooded, 20s);
  ASSERT_TRUE(answered.has_value()) << "GET /api/health not answered in 20 s\n" << server_->log_text();
  std::cout << "health answered " << seconds(*answered) << " s after the refused uploads came\n";
}

TEST_F(SlowClients, WholeRequestsAtTheCapAreAnsweredNotDropped) {
  // Rounds of far more clients than the cap, all at once, each with a whole request; each client
  // closes once answered, as a probe does.
  const int rounds = 3, clients = 300;
  int answered = 0;
  for (int round = 0; round < rounds; ++round) {
    auto crowd = open(clients, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    for (auto& c : crowd) {
      answered += c->read_reply().status == 200;
      c.reset();
    }
  }
  EXPECT_EQ(answered, rounds * clients);
}

}  // namespace
}  // namespace zelvora_server
