// The HTTP client's fixed settings: proxies from the environment, no cookies kept, bodies as sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/http_client.hpp"
#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"

namespace {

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

}  // namespace
