// Forwarding one tunnelled request to the local server: what goes out, what comes back, and the
// 502 reply for every way it can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/base64.hpp"
#include "agent/forward.hpp"
#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"
#include "agent/tuning.hpp"

namespace {

using namespace std::chrono_literals;
using zelvora_agent::ReqMsg;
using zelvora_agent::RespMsg;
using zv_test::Reply;
using zv_test::SeenRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace b64 = zelvora_agent::base64;

std::string decoded(const std::string& text) {
  auto r = b64::decode(text);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

Reply route(const SeenRequest& req) {
  const std::string& t = req.target;
  if (t == "/echo") return Reply{200, {{"X-Method", req.method}}, req.body, {}};
  if (t == "/headers") {
    return Reply{200,
                 {{"Set-Cookie", "a=1"}, {"X-Other", "o"}, {"Set-Cookie", "b=2"}, {"X-Naive", "na\xC3\xAFve"},
                  {"X-Tab", "a\tb"}, {"Keep-Alive", "timeout=5"}, {"Connection", "keep-alive"}},
                 "h", {}};
  }
  if (t == "/redirect") return Reply{302, {{"Location", "/final"}}, "moved", {}};
  if (t == "/final") return Reply{200, {{"X-Final", "yes"}}, "final", {}};
  if (t == "/loop") return Reply{302, {{"Location", "/loop"}}, "", {}};
  if (t == "/slow") return Reply{200, {}, "late", 5s};
  if (t == "/empty") return Reply{204, {}, "", {}};
  if (t == "/cut") return Reply{200, {{"X-Kept", "no"}}, std::string(4000, 'x'), {}, true};
  return Reply{200, {}, "ok", {}};
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = zelvora_agent::new_hub_client();
    ASSERT_TRUE(c.ok());
    client_.emplace(*c);
  }

  RespMsg forward(ReqMsg req, std::chrono::milliseconds limit = 85s, std::string local = "") {
    if (local.empty()) local = server_.base();
    return zv_test::run_sync(
        zelvora_agent::tuning::forward_request(*client_, local, std::move(req), limit));
  }

  static ReqMsg get(std::string path) { return ReqMsg{"r1", "GET", std::move(path), {}, std::nullopt}; }

  zv_test::LocalServer server_{route};
  std::optional<zelvora_agent::HttpClient> client_;
};

void expect_502(const RespMsg& r, const std::string& id) {
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.headers, (Pairs{{"content-type", "text/plain"}}));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_FALSE(r.error->empty());
  EXPECT_EQ(decoded(r.body), "tunnel forward error: " + *r.error);
}

TEST_F(Forward, PathIsAppendedToTheBaseWithoutItsTrailingSlashes) {
  for (std::string local : {server_.base(), server_.base() + "/", server_.base() + "///"}) {
    auto r = forward(get("/api/health?x=1&y=%20"), 85s, local);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(server_.seen().back().target, "/api/health?x=1&y=%20");
  }
}

TEST_F(Forward, EveryFailureBecomesOne502Reply) {
  const unsigned short dead_port = zv_test::unused_port();
  struct Case {
    const char* what;
    ReqMsg req;
    std::string local;
    std::chrono::milliseconds limit;
    const char* error_has;  // a word the message must carry
    bool reaches_server;
  };
  const Case cases[] = {
      {"path starting with @", ReqMsg{"a", "GET", "@evil.example/x", {}, {}}, "", 85s, "/", false},
      {"path starting with a letter", ReqMsg{"b", "GET", "api/health", {}, {}}, "", 85s, "/", false},
      {"empty method", ReqMsg{"c", "", "/echo", {}, {}}, "", 85s, "method", false},
      {"method with a blank", ReqMsg{"d", "GE T", "/echo", {}, {}}, "", 85s, "method", false},
      {"Base64 without its final =", ReqMsg{"e", "POST", "/echo", {}, "aGVsbG8"}, "", 85s, "base64", false},
      {"local server not running", get("/api/health"), "http://127.0.0.1:" + std::to_string(dead_port), 85s,
       "onnect", false},
      {"time limit reached", get("/slow"), "", 300ms, "timed out", true},
      {"more than 10 redirects", get("/loop"), "", 85s, "edirect", true},
      {"body cut short", get("/cut"), "", 85s, "body", true},
      {"base without a scheme", get("/api/health"), "127.0.0.1:" + std::to_string(server_.port()), 85s,
       "scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = server_.seen().size();
    auto r = forward(c.req, c.limit, c.local);
    expect_502(r, c.req.id);
    if (r.error) {
      EXPECT_THAT(*r.error, ::testing::HasSubstr(c.error_has));
    }
    if (!c.reaches_server) {
      EXPECT_EQ(server_.seen().size(), before);
    }
  }
}

TEST_F(Forward, BodiesGoOutOnlyWhenGivenAndArriveByteForByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += all;

  auto absent = forward(ReqMsg{"1", "POST", "/echo", {}, std::nullopt});
  EXPECT_FALSE(server_.seen().back().has_length);
  EXPECT_EQ(absent.body, "");

  auto empty = forward(ReqMsg{"2", "POST", "/echo", {}, std::string()});
  EXPECT_TRUE(server_.seen().back().has_length);
  EXPECT_EQ(server_.seen().back().header("content-length"), "0");
  EXPECT_EQ(empty.status, 200u);

  auto binary = forward(ReqMsg{"3", "PUT", "/echo", {{"content-type", "application/octet-stream"}}, b64::encode(all)});
  EXPECT_EQ(server_.seen().back().method, "PUT");
  EXPECT_EQ(server_.seen().back().body, all);
  EXPECT_EQ(decoded(binary.body), all);

  // The same five bytes that fail without their padding are sent with it.
  auto padded = forward(ReqMsg{"4", "POST", "/echo", {}, "aGVsbG8="});
  EXPECT_EQ(decoded(padded.body), "hello");
  // The client adds no content type or Expect of its own to a body.
  EXPECT_EQ(server_.seen().back().count("content-type"), 0u);
  EXPECT_EQ(server_.seen().back().count("expect"), 0u);

  auto nothing = forward(get("/empty"));
  EXPECT_EQ(nothing.status, 204u);
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(nothing.error, std::nullopt);
}

TEST_F(Forward, MethodIsSentAsGiven) {
  for (const char* method : {"get", "DELETE", "PATCH", "OPTIONS", "HEAD", "X-CUSTOM"}) {
    SCOPED_TRACE(method);
    auto r = forward(ReqMsg{"m", method, "/echo", {}, {}}, 5s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(server_.seen().back().method, method);
  }
}

TEST_F(Forward, UnsafeRequestHeadersAreDroppedAndTheRestKeptInOrder) {
  ReqMsg req = get("/echo");
  req.headers = {{"X-Ok", "v"},          {"x-lf", "a\nb"},        {"x-cr", "a\rb"},
                 {"x-del", "a\x7f"},     {"x-utf", "h\xC3\xA9llo"}, {"bad name", "v"},
                 {"", "v"},              {"x-empty", ""},          {"x-tab", "a\tb"},
                 {"x-rep", "1"},         {"x-rep", "2"},           {"Accept", "text/html"}};
  auto r = forward(req);
  ASSERT_EQ(r.status, 200u);
  const SeenRequest s = server_.seen().back();
  EXPECT_EQ(s.header("x-ok"), "v");
  EXPECT_EQ(s.header("x-utf"), "h\xC3\xA9llo");
  EXPECT_EQ(s.count("x-empty"), 1u);
  EXPECT_EQ(s.header("x-empty"), "");
  EXPECT_EQ(s.header("x-tab"), "a\tb");
  EXPECT_EQ(s.count("x-lf") + s.count("x-cr") + s.count("x-del") + s.count("bad name"), 0u);
  Pairs reps;
  for (const auto& [n, v] : s.headers) if (n == "x-rep") reps.emplace_back(n, v);
  EXPECT_EQ(reps, (Pairs{{"x-rep", "1"}, {"x-rep", "2"}}));
  EXPECT_EQ(s.count("accept"), 1u);
  EXPECT_EQ(s.header("accept"), "text/html");

  forward(get("/echo"));
  EXPECT_EQ(server_.seen().back().header("accept"), "*/*");
}

TEST_F(Forward, ReplyHeadersAreFilteredAndGroupedByName) {
  auto r = forward(get("/headers"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers, (Pairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-other", "o"}, {"x-tab", "a\tb"}}));
}

TEST_F(Forward, RedirectsAreFollowedAndOnlyTheFinalResponseComesBack) {
  auto r = forward(get("/redirect"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(decoded(r.body), "final");
  EXPECT_EQ(r.headers, (Pairs{{"x-final", "yes"}}));
}

TEST(ReplyHeaders, DropsHopByHopAndNonAsciiValues) {
  const zelvora_agent::HeaderList in = {
      {"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
      {"X-A", "1"},                  {"Content-Length", "5"},          {"content-type", "second"},
      {"X-Bin", "a\x01"},            {"X-Del", "a\x7f"},               {"x-a", "2"},
      {"Date", "Tue"}};
  EXPECT_EQ(zelvora_agent::reply_headers(in),
            (Pairs{{"content-type", "text/html"}, {"content-type", "second"}, {"x-a", "1"}, {"x-a", "2"}, {"date", "Tue"}}));
}

}  // namespace
