// The real server program (ZV_SERVER_BIN) under hostile clients, watched from outside: a huge JSON
// body, or a chunk line or trailers without end, cost it no memory, and hundreds of half-sent
// requests under a low open-file limit leave it answering the connections it holds and the
// clients that come after them. At its connection cap (an open-file limit of 256: at most 112
// connections), bodies that trickle, and clients that keep sending after a refusal, hold their
// connections for a bounded time only, after which others get in again; clients that send whole
// requests while the cap is full are answered, not dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "server/tests/support/http_client.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServerProcess;
using testing::wait_until;

using Conn = testing::ClientConn;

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
  // Takes the paths of a refused JSON body a few times, so that what they allocate once is in
  // place before memory is measured.
  void warm_up_bad_json() const {
    for (int i = 0; i < 3; ++i) {
      Conn warm(port_);
      auto r = warm.request("POST", "/api/auth/login", std::string(100, '['), {{"content-type", "application/json"}});
      EXPECT_EQ(r.status, 400);
    }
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
  // Once the number of descriptors the server holds has stopped moving: it has taken what it will
  // of a flood of connections.
  static void wait_for_steady_descriptors(const ServerProcess& p) {
    size_t last = 0;
    int steady = 0;
    for (int i = 0; i < 100 && steady < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      size_t now = p.open_descriptors();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
  }

  std::string bin_;
  zelvora_test::TempDir tmp_;
  uint16_t port_ = 0;
};

TEST_F(Limits, TenMegabytesOfBracketsCostNoMemory) {
  auto server = start();
  ASSERT_NE(port_, 0) << server->log_text();
  warm_up_bad_json();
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

TEST_F(Limits, ChunkLinesAndTrailersWithoutEndCostNoMemory) {
  auto server = start();
  ASSERT_NE(port_, 0) << server->log_text();
  warm_up_bad_json();
  const uint64_t before = settled_rss_kib(*server);
  const uint64_t peak_before = server->status_kib("VmHWM").value_or(0);

  // One connection each, no sign-in: a chunked body whose first chunk line, or whose trailers
  // after the last chunk, never end. The parser takes neither before it is whole.
  struct Case {
    std::string name, opening, more;  // `more` is sent again and again
  } cases[] = {
      {"chunk extension", "2;", std::string(64 * 1024, 'e')},
      {"trailers", "2\r\n{}\r\n0\r\n", "X-Pad: " + std::string(1000, 't') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_, 10s);
    ASSERT_TRUE(conn.send("POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          c.opening));
    // Up to 64 MB, until the server answers.
    size_t sent = 0;
    while (sent < (size_t(64) << 20) && !conn.readable_within(0ms) && conn.send(c.more)) sent += c.more.size();
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 413) << reply.body;
    EXPECT_LT(sent, size_t(4) << 20) << "answered after " << sent << " bytes";
  }

  Conn after_conn(port_);
  EXPECT_EQ(after_conn.request("GET", "/api/health").status, 200);
  const uint64_t after = settled_rss_kib(*server), peak = server->status_kib("VmHWM").value_or(0);
  std::cout << "server resident memory: " << before / 1024 << " MB before, " << after / 1024
            << " MB after the endless chunk line and trailers (peak " << peak_before / 1024 << " MB before, "
            << peak / 1024 << " MB after)\n";
  EXPECT_LE(after, before + 8 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_LE(peak, peak_before + 16 * 1024) << "peak before " << peak_before << " KiB, after " << peak << " KiB";
}

TEST_F(Limits, HalfSentRequestsUnderALowOpenFileLimitLeaveTheServerAnswering) {
  // 128 descriptors kept back, and 16 for the photo files that delivery keeps open.
  auto server = start(256);
  ASSERT_NE(port_, 0) << server->log_text();
  EXPECT_NE(server->log_text().find("open-file limit 256: at most 112 connections at once"), std::string::npos)
      << server->log_text();

  // A client that was there first: signed in, with an event to upload into.
  Conn probe(port_);
  ASSERT_EQ(probe.request("GET", "/api/health").status, 200);
  const auto [cookie, event_id, upload_token] = testing::sign_in_and_create_event(probe, tmp_ / "data", "flood");
  ASSERT_FALSE(cookie.empty());

  // 300 clients send half a request each and hold on.
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Conn>(port_);
    if (c->connected()) c->send("GET /api/health HTTP/1.1\r\nHost: localhost\r\n");
    flood.push_back(std::move(c));
  }
  // Wait until the server has taken what it will of them.
  wait_for_steady_descriptors(*server);

  // The first client, back on a new connection (its kept one, idle, has made room for newer
  // ones), still gets photos in and out: that needs descriptors for files too.
  Conn back(port_);
  const auto photo = testing::jpeg_file(64, 48, 7);
  const std::string photo_bytes(photo.begin(), photo.end());
  testing::Multipart form;
  form.file("file", "flood.jpg", photo_bytes, "image/jpeg");
  const std::string body = form.finish();
  auto uploaded = back.request("POST", "/api/events/" + event_id + "/photos", body,
                                {{"content-type", form.content_type()},
                                 {"authorization", "Bearer " + upload_token}});
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  auto listed =
      back.request("GET", "/api/events/" + event_id + "/photos", "", {{"cookie", cookie}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto photos = nlohmann::json::parse(listed.body)["items"];
  ASSERT_EQ(photos.size(), 1u) << listed.body;
  auto file = back.request("GET", "/api/photos/" + photos[0]["id"].get<std::string>() + "/file?variant=orig", "",
                            {{"cookie", cookie}});
  EXPECT_EQ(file.status, 200) << file.body.substr(0, 200);
  EXPECT_EQ(file.body, photo_bytes);

  // A held request that is finished now is answered.
  ASSERT_TRUE(flood.back()->send("\r\n"));
  EXPECT_EQ(flood.back()->read_reply().status, 200);

  // Once the flood is gone, newcomers are served again.
  flood.clear();
  EXPECT_TRUE(wait_until([&] { return Conn(port_).request("GET", "/api/health").status == 200; }, 30s));
}

TEST_F(Limits, SlowHeadsAtTheConnectionCapDoNotLockOthersOut) {
  auto server = start(256);  // at most 112 connections
  ASSERT_NE(port_, 0) << server->log_text();
  ASSERT_NE(server->log_text().find("at most 112 connections at once"), std::string::npos) << server->log_text();

  // Far more clients than the cap each send part of a request head and then nothing more (an
  // attacker would send a byte now and then, and reconnect when dropped).
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send("GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
    slow.push_back(std::move(c));
  }
  wait_for_steady_descriptors(*server);

  // Everybody else is still served, each on a new connection.
  int served = 0;
  for (int i = 0; i < 20; ++i) served += Conn(port_).request("GET", "/api/health").status == 200;
  EXPECT_EQ(served, 20);
  // Room was made by closing the heads that had waited longest; the latest are still held, and one
  // that is finished now is answered.
  EXPECT_TRUE(slow.front()->closed_within(5000ms));
  ASSERT_TRUE(slow.back()->send("1\r\n\r\n"));
  EXPECT_EQ(slow.back()->read_reply().status, 200);
}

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
