// A stop asked for from inside the process, as the desktop asks when its window closes: the same
// clean stop as SIGTERM, for a server serving now and for one that only gets to serve afterwards.
// The request stays for the rest of the process, so these cases live in a program of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server/app/server.hpp"
#include "server/app/signals.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/local.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::future<Result<void>> serve(const fs::path& data, uint16_t port) {
  return boost::asio::co_spawn(zelvora::rt::executor(), app::run_server(data, std::nullopt, std::nullopt, port),
                               boost::asio::use_future);
}

bool answers(uint16_t port) {
  try {
    return http_request(port, "GET", "/api/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(StopRequest, StopsTheServerCleanlyAndALaterOneAsSoonAsItListens) {
  TempDir dir;
  {
    SCOPED_TRACE("a serving server, asked from another thread");
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    auto served = serve(dir.path() / "first", port);
    for (int i = 0; i < 600 && !answers(port); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(answers(port));
    EXPECT_EQ(read_text(dir.path() / "first" / "server.lock"), "running " + std::to_string(::getpid()) + "\n");

    std::thread([] { app::request_shutdown(); }).join();
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    auto result = served.get();
    EXPECT_TRUE(result.ok()) << result.error().full();
    EXPECT_FALSE(answers(port));
    EXPECT_EQ(read_text(dir.path() / "first" / "server.lock"), "stopped\n");
  }
  {
    // A window closed while its server was still starting.
    SCOPED_TRACE("a server started after the request");
    auto served = serve(dir.path() / "second", 0);
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    auto result = served.get();
    EXPECT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(read_text(dir.path() / "second" / "server.lock"), "stopped\n");
  }
}
