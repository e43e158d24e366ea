// What a program that runs the server inside itself gets from run_server: the server it started,
// handed over once the start has succeeded and never by a start that fails, with that server's
// events and import folders and no other's, though several servers run in the process. Ends with
// a stop request, which holds for the rest of the process: these cases live in a program of their
// own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "server/app/running_server.hpp"
#include "server/app/server.hpp"
#include "server/app/signals.hpp"
#include "server/tests/support/test_server.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One run_server on its own data and import folders, with what its start handed over.
struct ServerRun {
  std::future<Result<void>> served;
  std::shared_ptr<std::promise<app::RunningServer>> started = std::make_shared<std::promise<app::RunningServer>>();
  std::shared_ptr<int> handed_over = std::make_shared<int>(0);

  ServerRun(const fs::path& data, std::optional<fs::path> inbox) {
    auto hand_over = [started = started, count = handed_over](app::RunningServer server) {
      if ((*count)++ == 0) started->set_value(std::move(server));
    };
    served = boost::asio::co_spawn(zelvora::rt::executor(),
                                   app::run_server(data, std::move(inbox), std::nullopt, 0, std::move(hand_over)),
                                   boost::asio::use_future);
  }
};

std::vector<std::string> titles(const app::RunningServer& server) {
  auto events = run_sync(server.events());
  EXPECT_TRUE(events.ok()) << events.error().full();
  std::vector<std::string> out;
  if (events.ok())
    for (const auto& e : *events) out.push_back(e.title);
  return out;
}

}  // namespace

TEST(RunningServer, EachStartHandsOverItsOwnServerAndAFailedOneNone) {
  TempDir dir;
  for (const char* inbox : {"inbox-a", "inbox-b", "added"}) fs::create_directories(dir / inbox);
  ::testing::internal::CaptureStdout();
  ServerRun a(dir / "a", dir / "inbox-a");
  auto started_a = a.started->get_future();
  ASSERT_EQ(started_a.wait_for(60s), std::future_status::ready);
  const app::RunningServer server_a = started_a.get();
  ServerRun b(dir / "b", dir / "inbox-b");
  auto started_b = b.started->get_future();
  ASSERT_EQ(started_b.wait_for(60s), std::future_status::ready);
  const app::RunningServer server_b = started_b.get();

  // A second start on a's folder fails at its lock and hands nothing over.
  ServerRun refused(dir / "a", std::nullopt);
  ASSERT_EQ(refused.served.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(refused.served.get().ok());
  EXPECT_EQ(*refused.handed_over, 0);

  EXPECT_EQ(titles(server_a), std::vector<std::string>{"inbox-a"});
  EXPECT_EQ(titles(server_b), std::vector<std::string>{"inbox-b"});

  // A folder added to b becomes b's newest event; a is untouched.
  ASSERT_TRUE(run_sync(server_b.add_import_folder(dir / "added")).ok());
  EXPECT_EQ(titles(server_b), (std::vector<std::string>{"added", "inbox-b"}));
  EXPECT_EQ(titles(server_a), std::vector<std::string>{"inbox-a"});
  auto missing = run_sync(server_a.add_import_folder(dir / "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), (dir / "missing").string() + " ไม่ใช่โฟลเดอร์");
  EXPECT_EQ(titles(server_a), std::vector<std::string>{"inbox-a"});

  app::request_shutdown();
  for (ServerRun* run : {&a, &b}) {
    ASSERT_EQ(run->served.wait_for(60s), std::future_status::ready);
    auto result = run->served.get();
    EXPECT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*run->handed_over, 1);
  }
  ::testing::internal::GetCapturedStdout();
}
