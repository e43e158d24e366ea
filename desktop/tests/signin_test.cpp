// LINE sign-in from the desktop and the tunnel it starts, against the stand-in hub and a real local
// server: the status texts and events, the agent's local address, the hub address kept from the
// sign-in, the poll's deadline, failing hubs and openers, and one agent per connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "agent/tests/support/test_hub.hpp"
#include "agent/tuning.hpp"
#include "desktop/app.hpp"
#include "desktop/line.hpp"
#include "desktop/server_task.hpp"
#include "desktop/tests/support/fake_handle.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/tests/support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using zv_desktop_test::FakeHandle;
using zv_desktop_test::invoke;
using zv_desktop_test::ScopedEnv;
using zv_test::HubReply;
using zv_test::SeenRequest;

// Plays the LINE sign-in through the page's commands, with a scripted hub on one side and a real
// local server on the other. `line_login` asks the hub to begin, opens the returned address and
// remembers the hub; `line_connect` polls with the state key and, once confirmed, starts an agent
// that connects back to the hub. The server is shared by the suite, while each test has its own
// handle and so starts with no hub, user or events. Agents outlive the test that started them, so
// later tests pick theirs out by tunnel id, and the test that cancels them all has to run last.
class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new zelvora_test::TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    auto server = std::make_shared<FakeHandle>();
    const uint16_t first = zv_desktop_test::free_port_block();
    // The server records itself in a handle of its own that no test sees; the tests learn only the
    // port.
    boost::asio::co_spawn(brimvalent_desktop::desktop_runtime(), brimvalent_desktop::server_task(server, first),
                          boost::asio::detached);
    // Asks exactly the first port of the block, so a server that had moved on to another port
    // would fail the setup here.
    ASSERT_TRUE(zv_desktop_test::wait_until([&] {
      try {
        return zelvora_server::testing::http_request(first, "GET", "/api/health").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }));
    port_ = first;
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    app_ = std::make_shared<FakeHandle>();
    app_->app.server.write({port_});  // as the server task recorded it
    use_poll_deadline(30s);
  }
  // The poll hook is set through a free function and is not part of the handle, so a new handle
  // alone would not clear it.
  void TearDown() override { brimvalent_desktop::testing::set_line_poll(nullptr); }

  // Routes the command's poll to the agent's own poll with a deadline the test picks. The deadline
  // is captured by value because the hook outlives this call.
  static void use_poll_deadline(std::chrono::milliseconds deadline) {
    brimvalent_desktop::testing::set_line_poll([deadline](std::string hub, std::string state) {
      return zelvora_agent::tuning::line_login_poll(std::move(hub), std::move(state), {deadline, 50ms});
    });
  }

  // Payloads in the order they were emitted. The name is checked on the way, so an event of any
  // other kind fails the test that asks.
  std::vector<std::string> tunnel_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events()) {
      EXPECT_EQ(name, "tunnel-status");
      out.push_back(payload);
    }
    return out;
  }
  // A failed status reads as an empty text, which a polling caller takes as not yet. The key must
  // hold a string, or the conversion throws.
  std::string status_text(const char* key) const {
    auto s = invoke(app_, "get_status");
    return s.ok() ? (*s)[key].get<std::string>() : "";
  }

  static inline zelvora_test::TempDir* home_;
  static inline uint16_t port_;
  std::shared_ptr<FakeHandle> app_;
};

TEST_F(SignIn, OpensTheTunnelAndReportsItsProgress) {
  zv_test::TestHub hub;
  hub.serve_public();
  // Atomic because the hub's handler reads it while the test thread sets it.
  std::atomic<bool> confirmed{false};
  hub.on_http([&](const SeenRequest& req) -> HubReply {
    if (req.target == "/r/line/begin") return {200, R"({"state":"st-1","url":"https://access.line.example/auth?s=1"})"};
    // The full target is compared, so a poll with a wrong or missing state falls through to the
    // 404.
    if (req.target == "/r/line/poll?state=st-1") {
      return confirmed ? HubReply{200, R"({"token":"tok-1","tunnel_id":"tun-1"})"} : HubReply{200, R"({"pending":true})"};
    }
    return {404, "{}"};
  });
  // The extra slash checks two things: the address is stored exactly as configured, and the
  // request still arrives as `/r/line/begin`, since a doubled slash would get the 404.
  const std::string address = hub.ws_base() + "/";
  ScopedEnv env("BRIMVALENT_HUB", address.c_str());

  auto state = invoke(app_, "line_login");
  ASSERT_TRUE(state.ok()) << state.error().full();
  EXPECT_EQ(*state, ordered_json("st-1"));
  EXPECT_EQ(app_->opened(), std::vector<std::string>{"https://access.line.example/auth?s=1"});
  EXPECT_EQ(app_->app.hub_url.read(), address);

  // Once a sign-in has started, the configured address no longer matters.
  ScopedEnv moved("BRIMVALENT_HUB", "ws://127.0.0.1:1");
  EXPECT_EQ(brimvalent_desktop::current_hub(app_->app), address);

  ::testing::internal::CaptureStdout();
  // Runs on a second thread because the command does not return until the sign-in is confirmed,
  // and this thread has to watch the status and then confirm. The checks up to `confirmed = true`
  // are expectations, not assertions: leaving early would block in the future's destructor until
  // the poll gives up.
  auto connected = std::async(std::launch::async, [&] { return invoke(app_, "line_connect", {{"stateKey", "st-1"}}); });
  // While the photographer has not confirmed, the status says so, without an event.
  EXPECT_TRUE(zv_desktop_test::wait_until([&] { return status_text("tunnel_status") == "รอยืนยันใน LINE…"; }));
  EXPECT_TRUE(app_->events().empty());
  confirmed = true;
  auto id = connected.get();
  ASSERT_TRUE(id.ok()) << id.error().full();
  EXPECT_EQ(*id, ordered_json("tun-1"));
  EXPECT_EQ(app_->app.line_user.read(), "tun-1");

  // The agent connects after the command has replied, so its events are waited for. The assertion
  // also guards the two index accesses below.
  ASSERT_TRUE(zv_desktop_test::wait_until([&] { return tunnel_events().size() >= 2; }));
  EXPECT_EQ(tunnel_events()[0], "กำลังเชื่อมต่อ hub…");
  EXPECT_EQ(tunnel_events()[1], "เชื่อมต่อแล้ว (tun-1)");
  EXPECT_EQ(status_text("tunnel_status"), "เชื่อมต่อแล้ว (tun-1)");
  EXPECT_EQ(status_text("line_user"), "tun-1");
  EXPECT_EQ(status_text("hub_url"), address);

  // The agent reaches this machine's server: a guest's request through the hub is answered by it.
  auto through = zelvora_server::testing::http_request(hub.port(), "GET", "/t/tun-1/api/health");
  // The hub maps `/t/tun-1/api/health` to `/api/health` on the local server, whose own body comes
  // back.
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, R"({"ok":true})");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("  local server : http://localhost:" + std::to_string(port_) + "\n"));
  for (const auto& seen : hub.http_seen()) EXPECT_THAT(seen.target, ::testing::StartsWith("/r/line/"));
}

TEST_F(SignIn, PollThatTimesOutLeavesTheWaitingStatus) {
  zv_test::TestHub hub;
  hub.on_http([](const SeenRequest&) { return HubReply{200, R"({"pending":true})"}; });
  // Written directly, which stands for a completed `line_login` and lets the test begin at the
  // poll.
  app_->app.hub_url.write(hub.http_base());
  // Replaces the 30 seconds from `SetUp`, as this hub never confirms and the test has to run into
  // the deadline.
  use_poll_deadline(300ms);
  auto r = invoke(app_, "line_connect", {{"stateKey", "st-2"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LINE Login ไม่สำเร็จ: หมดเวลารอ LINE Login");
  EXPECT_EQ(app_->app.tunnel_status.read(), "รอยืนยันใน LINE…");
  EXPECT_EQ(app_->app.line_user.read(), "");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(hub.http_seen().front().target, "/r/line/poll?state=st-2");
}

TEST_F(SignIn, FailuresOfTheHubAndTheOpenerReachThePage) {
  zv_test::TestHub hub;
  std::atomic<int> begin_status{503};
  hub.on_http([&](const SeenRequest& req) -> HubReply {
    // The body is valid under both codes, so the status code alone decides whether the sign-in
    // begins.
    if (req.target == "/r/line/begin") return {unsigned(begin_status.load()), R"({"state":"s","url":"https://l.example/"})"};
    return {404, "unknown state", "text/plain"};
  });
  const std::string address = hub.ws_base();
  ScopedEnv env("BRIMVALENT_HUB", address.c_str());

  auto refused = invoke(app_, "line_login");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("เริ่ม LINE Login ไม่สำเร็จ: "));
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("503"));
  // A refused begin leaves no trace: the hub is not remembered and no address was opened.
  EXPECT_EQ(app_->app.hub_url.read(), "");
  EXPECT_TRUE(app_->opened().empty());

  begin_status = 200;
  app_->fail_opener("Operation not supported");
  auto no_browser = invoke(app_, "line_login");
  ASSERT_FALSE(no_browser.ok());
  EXPECT_EQ(no_browser.error().message(), "Operation not supported");
  // The hub is remembered before the browser is opened, so a failing opener does not lose it, and
  // the poll below goes to this hub.
  EXPECT_EQ(app_->app.hub_url.read(), address);

  auto bad_poll = invoke(app_, "line_connect", {{"stateKey", "s"}});
  ASSERT_FALSE(bad_poll.ok());
  // A 404 ends the poll at once with the hub's own text, instead of being retried until the
  // deadline like a pending answer.
  EXPECT_EQ(bad_poll.error().message(), "LINE Login ไม่สำเร็จ: poll ล้มเหลว (HTTP 404): unknown state");
}

TEST_F(SignIn, EachConnectStartsOneMoreAgent) {
  zv_test::TestHub hub;
  hub.on_http([](const SeenRequest& req) -> HubReply {
    // For `/r/line/poll?state=a` this yields `a`, and the reply below names the tunnel `tun-a`,
    // which ties each agent to the connect that started it.
    const std::string key = req.target.substr(req.target.find('=') + 1);
    return {200, R"({"token":"tok","tunnel_id":"tun-)" + key + "\"}"};
  });
  app_->app.hub_url.write(hub.ws_base());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(invoke(app_, "line_connect", {{"stateKey", "a"}}).ok());
  ASSERT_TRUE(invoke(app_, "line_connect", {{"stateKey", "b"}}).ok());
  EXPECT_EQ(app_->app.line_user.read(), "tun-b");

  // Agents left running by earlier tests may knock on a reused port: count this test's only.
  std::set<std::string> targets;
  std::vector<std::unique_ptr<zv_test::TunnelConn>> kept;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Each wait lasts at most a second, so the overall limit is checked again even when no agent
  // knocks.
  while (targets.size() < 2 && std::chrono::steady_clock::now() < end) {
    auto t = hub.next_tunnel(1s);
    if (!t) continue;
    if (t->target() == "/r/connect/tun-a?token=tok" || t->target() == "/r/connect/tun-b?token=tok") {
      // A set, so one agent connecting twice counts once; reaching two proves that the second
      // connect did not replace the first agent.
      targets.insert(t->target());
    }
    kept.push_back(std::move(t));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(SignIn, TheWindowsCloseStopsTheAgents) {
  // Last in this program: the group of the tunnel tasks stays cancelled for the rest of the
  // process. The agents of the earlier tests are in it too.
  zv_test::TestHub hub;
  hub.on_http([](const SeenRequest&) -> HubReply { return {200, R"({"token":"tok","tunnel_id":"tun-z"})"}; });
  app_->app.hub_url.write(hub.ws_base());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(invoke(app_, "line_connect", {{"stateKey", "z"}}).ok());
  bool registered = false;
  std::vector<std::unique_ptr<zv_test::TunnelConn>> kept;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!registered && std::chrono::steady_clock::now() < end) {
    auto t = hub.next_tunnel(1s);
    if (!t) continue;
    registered = t->target() == "/r/connect/tun-z?token=tok";
    kept.push_back(std::move(t));
  }
  ASSERT_TRUE(registered);

  auto& tasks = brimvalent_desktop::tunnel_tasks();
  // A lower bound, because agents from earlier tests may still be counted in the same group.
  EXPECT_GE(tasks.size(), 1u);
  ::testing::internal::CaptureStderr();
  // Cancelling only asks the tasks to stop; the join below tells when they have. Stderr is
  // captured before this line so that anything printed while stopping is seen.
  tasks.cancel();
  auto joined = boost::asio::co_spawn(brimvalent_desktop::desktop_runtime(), tasks.join(), boost::asio::use_future);
  // Within the bound the window's close waits for.
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(tasks.size(), 0u);
  // A stop asked for is no failure of the tunnel.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("tunnel stopped")));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
