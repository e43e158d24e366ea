// The sign-in exchanges with the hub: account sign-in, LINE begin and the LINE poll with its
// pending replies, its failures and its deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "agent/hub.hpp"
#include "agent/tests/support/runner.hpp"
#include "agent/tests/support/test_hub.hpp"
#include "agent/tuning.hpp"

namespace {

using namespace std::chrono_literals;
using zv_test::HubReply;
using zv_test::SeenRequest;

// gtest builds a new fixture for each test, so handlers and recorded requests do not carry over
// from one test to the next.
class SignIn : public ::testing::Test {
 protected:
  // Hub addresses are handed over in their WebSocket form with a trailing slash, as configured.
  std::string hub_address() const { return hub_.ws_base() + "/"; }
  // Listens from construction on; a test that sets no handler would get 404 for its plain HTTP
  // requests.
  zv_test::TestHub hub_;
};

// Runs one login per scripted reply. A usable tunnel_id is what makes a login succeed; the token
// is optional.
TEST_F(SignIn, AccountLoginSendsSortedJsonAndReadsTheReply) {
  struct Case {
    HubReply reply;
    std::optional<std::string> id;     // expected tunnel id, or none for a failure
    std::optional<std::string> token;
    const char* error_has;
  };
  // A 201 passes like a 200, and a token of the wrong type (7) reads as no token instead of
  // failing the login. A tunnel_id of the wrong type does fail it, and a 401 fails even though its
  // body holds a good tunnel_id.
  const Case cases[] = {
      {{200, R"({"tunnel_id":"t1","token":"k1"})"}, "t1", "k1", ""},
      {{201, R"({"tunnel_id":"t1"})"}, "t1", std::nullopt, ""},
      {{200, R"({"tunnel_id":"t1","token":7})"}, "t1", std::nullopt, ""},
      {{200, R"({"tunnel_id":5,"token":"k"})"}, std::nullopt, std::nullopt, "hub did not return tunnel_id"},
      {{200, R"([1])"}, std::nullopt, std::nullopt, "hub did not return tunnel_id"},
      {{401, R"({"tunnel_id":"t1"})"}, std::nullopt, std::nullopt, "401"},
      {{200, "not json"}, std::nullopt, std::nullopt, "decoding"},
  };
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    hub_.on_http([&](const SeenRequest&) { return c.reply; });
    // The quote inside the password makes the JSON escaping visible in the body checked below.
    auto r = zv_test::run_sync(zelvora_agent::account_login(*client, hub_address(), "ann", "p\"w"));
    if (c.id) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(r->tunnel_id, *c.id);
      // Compares optionals, so a token that should be absent must really be absent, not an empty
      // string.
      EXPECT_EQ(r->token, c.token);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error_has));
    }
  }
  // The same request goes out in every case, so looking at the last one is enough. The trailing
  // slash of the hub address must not double the one in /r/login.
  const SeenRequest sent = hub_.http_seen().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/r/login");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, R"({"password":"p\"w","username":"ann"})");
}

// Fixes which error wins when several fields are unusable: state is reported before url.
TEST_F(SignIn, LineBeginNeedsStateFirstThenUrl) {
  struct Case {
    HubReply reply;
    const char* error;  // "" for success
  };
  // The empty object lacks both fields and must name state. A number or a null counts as missing,
  // just like an absent key.
  const Case cases[] = {
      {{200, R"({"state":"s1","url":"https://line.example/auth"})"}, ""},
      {{200, R"({})"}, "hub ไม่คืน state"},
      {{200, R"({"url":"u"})"}, "hub ไม่คืน state"},
      {{200, R"({"state":1,"url":"u"})"}, "hub ไม่คืน state"},
      {{200, R"({"state":"s1"})"}, "hub ไม่คืน url"},
      {{200, R"({"state":"s1","url":null})"}, "hub ไม่คืน url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    hub_.on_http([&](const SeenRequest&) { return c.reply; });
    auto r = zv_test::run_sync(zelvora_agent::line_login_begin(hub_address()));
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(r->state, "s1");
      EXPECT_EQ(r->url, "https://line.example/auth");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(hub_.http_seen().back().target, "/r/line/begin");
  EXPECT_EQ(hub_.http_seen().back().method, "GET");

  // The body is complete here, so only the status can make this call fail.
  hub_.on_http([](const SeenRequest&) { return HubReply{503, R"({"state":"s","url":"u"})"}; });
  auto r = zv_test::run_sync(zelvora_agent::line_login_begin(hub_address()));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("503"));
}

// Replies from a script: the n-th poll gets replies[n] (the last one repeats).
struct Script {
  // Must hold at least one reply: with an empty list, size() - 1 wraps around and the index is out
  // of range.
  std::vector<HubReply> replies;
  // Atomic because the hub's connection threads count while the test thread reads.
  std::atomic<size_t> calls{0};
  HubReply operator()(const SeenRequest&) {
    size_t n = calls++;
    // With four replies, the call with n = 1 gets replies[1], and the one with n = 5 gets
    // replies[min(5, 3)], the last.
    return replies[std::min(n, replies.size() - 1)];
  }
};

// Goes through the tuning entry point so that tests can shorten the deadline and the pause to
// milliseconds.
zelvora::Result<zelvora_agent::HubSession> poll(const std::string& hub, const std::string& state,
                                               std::chrono::milliseconds deadline = 10s,
                                               std::chrono::milliseconds pause = 40ms) {
  return zv_test::run_sync(zelvora_agent::tuning::line_login_poll(hub, state, {deadline, pause}));
}

TEST_F(SignIn, PollWaitsThroughPendingRepliesWithAPauseAfterEach) {
  // Shared because the hub copies its handler for each request: the copies must advance one
  // counter, and an atomic member could not be copied anyway.
  auto script = std::make_shared<Script>();
  script->replies = {{200, R"({"pending":true})"}, {200, R"({"pending":true})"}, {200, R"({"pending":true})"},
                     {200, R"({"pending":false,"token":"k9","tunnel_id":"t9"})"}};
  hub_.on_http([script](const SeenRequest& r) { return (*script)(r); });
  const auto start = std::chrono::steady_clock::now();
  auto r = poll(hub_address(), "ab%2Fc&x=1");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The session lists the tunnel id first and the token second, the reverse of their order in the
  // reply.
  EXPECT_EQ(*r, (zelvora_agent::HubSession{"t9", "k9"}));
  EXPECT_EQ(script->calls.load(), 4u);
  // Three pending replies with a 40 ms pause after each make at least 120 ms. There is no upper
  // bound, since a busy machine may take longer.
  EXPECT_GE(took, 3 * 40ms);
  // The state key goes into the address unchanged.
  EXPECT_EQ(hub_.http_seen().back().target, "/r/line/poll?state=ab%2Fc&x=1");
}

// Only the boolean true keeps the poll going; other replies are final and are judged as a finished
// sign-in or a failure.
TEST_F(SignIn, PollEndsOnAnythingButPendingTrue) {
  struct Case {
    HubReply reply;
    const char* error;  // "" for success
  };
  // A pending of "yes" or 1 is not true, so the reply is read as final and its token is looked for
  // first: the case with only a tunnel_id complains about the token. In the 500 case \xFF gives
  // one replacement character and \xE0\x80 gives two, because \x80 cannot follow \xE0.
  const Case cases[] = {
      {{200, R"({"pending":false,"token":"k","tunnel_id":"t"})"}, ""},
      {{200, R"({"token":"k","tunnel_id":"t"})"}, ""},
      {{200, R"({"pending":"yes"})"}, "hub ไม่คืน token"},
      {{200, R"({"pending":1,"tunnel_id":"t"})"}, "hub ไม่คืน token"},
      {{200, R"({"token":"k"})"}, "hub ไม่คืน tunnel_id"},
      {{200, R"({"token":"k","tunnel_id":3})"}, "hub ไม่คืน tunnel_id"},
      {{404, "unknown state", "text/plain"}, "poll ล้มเหลว (HTTP 404): unknown state"},
      // Bytes that are not UTF-8 are shown as replacement characters.
      {{500, "\xFF ok \xE0\x80", "text/plain"}, "poll ล้มเหลว (HTTP 500): \xEF\xBF\xBD ok \xEF\xBF\xBD\xEF\xBF\xBD"},
      // A body that breaks off counts as empty.
      {{502, "bad gateway, and more", "text/plain", true}, "poll ล้มเหลว (HTTP 502): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    auto script = std::make_shared<Script>();
    // The single reply would repeat for ever, so a count of one shows that the poll itself
    // stopped.
    script->replies = {c.reply};
    hub_.on_http([script](const SeenRequest& r) { return (*script)(r); });
    auto r = poll(hub_address(), "s");
    EXPECT_EQ(script->calls.load(), 1u);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(*r, (zelvora_agent::HubSession{"t", "k"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A 200 whose body is not JSON is a failure too; the bare word pending does not count as a
  // pending reply.
  hub_.on_http([](const SeenRequest&) { return HubReply{200, "pending"}; });
  EXPECT_FALSE(poll(hub_address(), "s").ok());
}

TEST_F(SignIn, PollGivesUpAtItsDeadline) {
  auto script = std::make_shared<Script>();
  script->replies = {{200, R"({"pending":true})"}};
  hub_.on_http([script](const SeenRequest& r) { return (*script)(r); });
  // With instant replies the requests go out at about 0, 100 and 200 ms, and a fourth could only
  // fall near the 300 ms mark. That gives the ceiling of 4; the floor of 2 leaves room for a slow
  // machine.
  auto r = poll(hub_address(), "s", 300ms, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "หมดเวลารอ LINE Login");
  // One request at once, one after each pause that ended before the deadline.
  EXPECT_GE(script->calls.load(), 2u);
  EXPECT_LE(script->calls.load(), 4u);
}

TEST_F(SignIn, AddressWithoutASchemeNeverCarriesThePassword) {
  // The hub would grant this login, so a client that filled in a scheme by itself would succeed
  // and fail the test.
  hub_.on_http([](const SeenRequest&) { return HubReply{200, R"({"tunnel_id":"t"})"}; });
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  auto r = zv_test::run_sync(
      zelvora_agent::account_login(*client, "127.0.0.1:" + std::to_string(hub_.port()), "u", "secret"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("scheme"));
  // The error alone would not show that the password stayed here; the hub's empty record does.
  EXPECT_TRUE(hub_.http_seen().empty());
}

TEST(SignInTransport, UnreachableHubIsTheClientsError) {
  // The port was bound and released again, so a connection to it is expected to be refused.
  const std::string dead = "ws://127.0.0.1:" + std::to_string(zv_test::unused_port());
  auto r = zv_test::run_sync(zelvora_agent::line_login_poll(dead, "state-key-secret"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("127.0.0.1"));
  // The state key claims the sign-in's token: the error, which the desktop shows, leaves it out.
  EXPECT_THAT(r.error().full(), ::testing::Not(::testing::HasSubstr("state-key-secret")));
  auto b = zv_test::run_sync(zelvora_agent::line_login_begin(dead));
  EXPECT_FALSE(b.ok());
}

}  // namespace
