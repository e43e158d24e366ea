// A stop whose drain time runs out while a request's handler is still at work, waiting for the
// blocking pool that the test keeps busy (as a handler inside a job that writes a photo would be):
// the server stops all the same, soon, and leaves its data folder marked as running, so that the
// next start runs the full recovery. The stop request stays for the rest of the process, so this
// case lives in a program of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/app/server.hpp"
#include "server/app/signals.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/tests/support/local.hpp"

using namespace zelvora_server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zelvora_server::testing::free_port;
using zelvora_server::testing::read_text;

namespace {

// Keeps every thread of the blocking pool busy until released.
class BusyPool {
 public:
  BusyPool() {
    for (int i = 0; i < kThreads; ++i)
      boost::asio::post(zelvora::rt::blocking_pool(), [this] {
        std::unique_lock lk(m_);
        ++busy_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
      });
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return busy_ == kThreads; });
  }
  ~BusyPool() { release(); }
  void release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr int kThreads = 64;  // the pool's size (runtime.hpp)
  std::mutex m_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool released_ = false;
};

}  // namespace

TEST(StopDrain, AHandlerStillAtWorkLeavesTheFolderMarkedRunning) {
  zelvora_test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  auto served = boost::asio::co_spawn(zelvora::rt::executor(), app::run_server(data, std::nullopt, std::nullopt, port),
                                      boost::asio::use_future);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = zelvora_server::testing::ClientConn(port).request("GET", "/api/health").status == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up);
  std::this_thread::sleep_for(1000ms);  // the start's own blocking work (the store recovery) is done

  // A request whose handler needs a database statement, with no blocking thread free for it.
  auto pool = std::make_unique<BusyPool>();
  zelvora_server::testing::ClientConn client(port, 30s);
  ASSERT_TRUE(client.send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_FALSE(client.readable_within(500ms));  // still at work

  app::request_shutdown();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << "the stop waited for the handler";
  auto result = served.get();
  EXPECT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(read_text(data / "server.lock"), "running " + std::to_string(::getpid()) + "\n");
  // The client's connection was cut.
  EXPECT_TRUE(client.closed_within(1000ms));
  pool.reset();
}
