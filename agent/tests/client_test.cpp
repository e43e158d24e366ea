// The HTTP client's fixed settings: proxies from the environment, no cookies kept, bodies as sent;
// and a transfer that ends when the task awaiting it is cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "agent/http_client.hpp"
#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"

namespace {

using namespace std::chrono_literals;
using zv_test::Reply;
using zv_test::SeenRequest;

zelvora_agent::HttpResponse get(const std::string& url, zelvora_agent::HeaderList headers = {}) {
  auto client = zelvora_agent::new_hub_client();
  EXPECT_TRUE(client.ok());
  zelvora_agent::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto r = zv_test::run_sync(client->send(req));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : zelvora_agent::HttpResponse{};
}

// Sets environment variables for one scope.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }
  ~Env() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

TEST(Client, FollowsTheProxyVariablesOfTheEnvironment) {
  zv_test::LocalServer proxy([](const SeenRequest&) { return Reply{200, {}, "via proxy", {}}; });
  const std::string url = "http://origin.invalid/path?q=1";
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(var);
    Env env{{var, proxy.base().c_str()}};
    EXPECT_EQ(get(url).body, "via proxy");
    // A proxied request names the whole address.
    EXPECT_EQ(proxy.seen().back().target, url);
  }
  zv_test::LocalServer origin([](const SeenRequest&) { return Reply{200, {}, "direct", {}}; });
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    Env env{{"HTTP_PROXY", proxy.base().c_str()}, {var, "127.0.0.1"}};
    EXPECT_EQ(get(origin.base() + "/x").body, "direct");
  }
}

TEST(Client, KeepsNoCookiesAndDeliversBodiesAsSent) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00", 23);
  zv_test::LocalServer server([&](const SeenRequest& req) {
    if (req.target == "/set") return Reply{200, {{"Set-Cookie", "s=1; Path=/"}}, "", {}};
    return Reply{200, {{"Content-Encoding", "gzip"}}, gz, {}};
  });
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  zelvora_agent::HttpRequest set;
  set.url = server.base() + "/set";
  ASSERT_TRUE(zv_test::run_sync(client->send(set)).ok());
  zelvora_agent::HttpRequest next;
  next.url = server.base() + "/gz";
  auto r = zv_test::run_sync(client->send(next));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(server.seen().back().count("cookie"), 0u);
  EXPECT_EQ(server.seen().back().count("accept-encoding"), 0u);
  EXPECT_EQ(server.seen().back().header("accept"), "*/*");
  EXPECT_EQ(r->body, gz);
}

// The tunnel's task is cancelled when the window closes; a forwarded request may be waiting on a
// local server for up to 85 seconds, and must not hold the close that long.
TEST(Client, CancellingTheAwaitingTaskAbortsTheTransfer) {
  namespace asio = boost::asio;
  zv_test::LocalServer server([](const SeenRequest&) { return Reply{200, {}, "late", 1min}; });
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  zelvora_agent::HttpRequest req;
  req.url = server.base() + "/hang";

  asio::io_context ctx;
  asio::cancellation_signal cancel;
  using Outcome = zelvora::Result<zelvora_agent::HttpResponse>;
  std::optional<Outcome> got;
  asio::co_spawn(ctx, client->send(req),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Outcome r) { got = std::move(r); }));
  // Cancelled once the server holds the request.
  asio::steady_timer timer(ctx);
  std::function<void()> watch = [&] {
    timer.expires_after(20ms);
    timer.async_wait([&](boost::system::error_code) {
      if (server.seen().empty()) return watch();
      cancel.emit(asio::cancellation_type::terminal);
    });
  };
  watch();
  const auto started = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_THAT(got->error().message(), ::testing::HasSubstr("request cancelled"));
}

}  // namespace
