// The tunnel session against a hub of our own: credentials, the banner, registration and
// announcements, requests answered in order, reconnection, and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agent/base64.hpp"
#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"
#include "agent/tests/support/test_certs.hpp"
#include "agent/tests/support/test_hub.hpp"
#include "agent/tuning.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zelvora_agent::AgentOptions;
using zelvora_agent::HubSession;
using Tunables = zelvora_agent::tuning::Tunnel;
using zv_test::AgentRun;
using zv_test::HubReply;
using zv_test::Reply;
using zv_test::SeenRequest;
using zv_test::TunnelConn;
namespace b64 = zelvora_agent::base64;

// These repeat the status texts of tunnel.cpp byte for byte, so a change of wording there has to
// be made here as well.
const std::string kConnecting = "กำลังเชื่อมต่อ hub…";
const std::string kUnreachable = "ติดต่อ hub ไม่ได้ — กำลังลองใหม่…";
const std::string kLost = "หลุดการเชื่อมต่อ — กำลังลองใหม่ใน 2 วินาที…";

// The manifest is hostile on purpose: a 500 status and a number among the slugs. fetch_slugs reads
// the JSON whatever the status and keeps only the strings, in their order, which gives
// kAnnouncement. The delays of "/slow" and "/hold" are picked against the limits and periods that
// the tests below set.
Reply local_route(const SeenRequest& req) {
  if (req.target == "/api/manifest") return Reply{500, {}, R"({"slugs":["b-1","a",3,"c"]})", {}};
  if (req.target == "/echo") return Reply{200, {{"Content-Type", "application/octet-stream"}}, req.body, {}};
  if (req.target == "/slow") return Reply{200, {}, "late", 800ms};
  if (req.target == "/hold") return Reply{200, {}, "late", 2500ms};
  return Reply{200, {}, "ok:" + req.target, {}};
}

const std::string kAnnouncement = R"({"announce":["b-1","a","c"]})";

// Builds a request as the hub would send it. The headers are present even when empty, because a
// message without them is dropped unanswered; without a body the key is left out altogether.
std::string req_msg(const std::string& id, const std::string& method, const std::string& path,
                    std::optional<std::string> body = std::nullopt) {
  json m = {{"id", id}, {"method", method}, {"path", path}, {"headers", json::array()}};
  if (body) m["body"] = b64::encode(*body);
  return m.dump();
}

// The next message that is neither the registration nor an announcement.
std::optional<json> next_reply(TunnelConn& conn) {
  for (;;) {
    auto text = conn.read_text();
    if (!text) return std::nullopt;
    // Parsing without exceptions turns malformed text into a discarded value, which is no object
    // and so goes back to the caller, whose checks then fail.
    auto v = json::parse(*text, nullptr, false);
    if (v.is_object() && (v.contains("announce") || v.contains("register"))) continue;
    return v;
  }
}

// The first announcement is sent as the conversation starts, the second by the Ticker, whose first
// tick is due at once. Call this before sending any request: when a tick and a message are both
// ready the agent picks at random, so a reply could come between the two.
void expect_registration_and_two_announcements(TunnelConn& conn, const std::string& announcement) {
  EXPECT_EQ(conn.read_text(), std::optional<std::string>(R"({"register":1})"));
  EXPECT_EQ(conn.read_text(), std::optional<std::string>(announcement));
  EXPECT_EQ(conn.read_text(), std::optional<std::string>(announcement));
}

class Tunnel : public ::testing::Test {
 protected:
  // Both addresses end in a slash so that joining paths to them is tested too. The default session
  // carries its own id and token, so such a run makes no sign-in request.
  AgentOptions options(std::optional<HubSession> session = HubSession{"t1", "tok-secret"}) {
    AgentOptions o;
    o.local = local_.base() + "/";
    o.hub = hub_.http_base() + "/";
    o.session = std::move(session);
    return o;
  }
  // Compares only the beginning of got: the agent keeps running while a test looks, so further
  // entries may already have followed.
  static bool has_sequence(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
  }

  zv_test::TestHub hub_;
  zv_test::LocalServer local_{local_route};
};

TEST_F(Tunnel, CredentialsAreChosenSessionFirstThenAccountThenLegacy) {
  hub_.on_http([](const SeenRequest&) { return HubReply{200, R"({"tunnel_id":"acc","token":"atok"})"}; });
  struct Case {
    const char* what;
    std::optional<HubSession> session;
    std::optional<std::string> user, password, legacy;
    const char* target;
    size_t logins;
  };
  // Each row takes away the credential that won in the row before. The last one shows that a user
  // without a password does not count as an account: no sign-in is made, and the legacy id
  // connects without a token.
  const Case cases[] = {
      {"everything given", HubSession{"sid", "stok"}, "u", "p", "leg", "/r/connect/sid?token=stok", 0},
      {"account and legacy", std::nullopt, "u", "p", "leg", "/r/connect/acc?token=atok", 1},
      {"user without password", std::nullopt, "u", std::nullopt, "leg", "/r/connect/leg", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub's list of requests grows over all the cases, so each one counts from where it
    // started. The sign-in comes before the tunnel connection, so the count is final once the
    // registration has been read.
    const size_t before = hub_.http_seen().size();
    AgentOptions o = options(c.session);
    o.user = c.user;
    o.password = c.password;
    o.legacy_id = c.legacy;
    AgentRun run(o);
    auto conn = hub_.next_tunnel(10s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target(), c.target);
    EXPECT_EQ(conn->read_text(), std::optional<std::string>(R"({"register":1})"));
    EXPECT_EQ(hub_.http_seen().size() - before, c.logins);
  }
}

TEST_F(Tunnel, MissingCredentialsOrAFailedSignInEndTheRunBeforeTheBanner) {
  {
    AgentRun run(options(std::nullopt));
    auto e = run.result(5s);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "ต้องระบุ --user/--pass (บัญชี hub) หรือ --id (legacy)");
    EXPECT_TRUE(run.lines().empty());
    EXPECT_TRUE(run.statuses().empty());
  }
  // A refused sign-in ends the run with an error, unlike a refused tunnel, which is retried.
  hub_.on_http([](const SeenRequest&) { return HubReply{403, "{}"}; });
  AgentOptions o = options(std::nullopt);
  o.user = "u";
  o.password = "p";
  AgentRun run(o);
  auto e = run.result(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->full(), ::testing::HasSubstr("403"));
  EXPECT_TRUE(run.lines().empty());
  EXPECT_EQ(hub_.tunnels_accepted(), 0u);
}

TEST_F(Tunnel, BannerShowsTheAddressWithoutTheToken) {
  AgentRun run(options());
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target(), "/r/connect/t1?token=tok-secret");
  expect_registration_and_two_announcements(*conn, kAnnouncement);
  // The connected line is printed before the first announcement is sent, so having read the
  // announcements guarantees that all seven lines are there.
  const auto lines = run.lines();
  ASSERT_GE(lines.size(), 7u);
  const std::vector<std::string> banner(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(banner, (std::vector<std::string>{
                        "◉ Brimvalent tunnel — " + hub_.ws_base() + "/r/connect/t1",
                        "  local server : " + local_.base() + "/",
                        "  public URL   : <hub>/t/t1/",
                        "  guest URLs   : <hub>/e/{slug}/  (auto from your events)",
                        "  (reconnects automatically — Ctrl-C to stop)",
                        "",
                        "  ⇄ connected to hub as 't1'",
                    }));
  for (const auto& line : lines) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
  EXPECT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 2; }, 5s));
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{kConnecting, "เชื่อมต่อแล้ว (t1)"}));
}

TEST_F(Tunnel, UnusableManifestAnnouncesAnEmptyList) {
  AgentOptions o = options();
  // With nobody listening the manifest request itself fails. The agent must still announce, with
  // an empty list, rather than skip the message or drop the tunnel.
  o.local = "http://127.0.0.1:" + std::to_string(zv_test::unused_port());
  AgentRun run(o);
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  expect_registration_and_two_announcements(*conn, R"({"announce":[]})");
}

TEST_F(Tunnel, RequestsAreAnsweredOneByOneInArrivalOrder) {
  AgentRun run(options());
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  expect_registration_and_two_announcements(*conn, kAnnouncement);

  std::string bytes;
  // Every byte value once, from 255 down to 0, so the body holds NUL and bytes that are not valid
  // UTF-8; it survives only if Base64 is applied correctly in both directions.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  // The ping, the text that is not JSON, the binary message and the request without headers must
  // all pass without a reply, so that the first reply read below is r1.
  ASSERT_TRUE(conn->ping("are-you-there"));
  ASSERT_TRUE(conn->send_text("hello"));
  ASSERT_TRUE(conn->send_binary(req_msg("bin", "GET", "/x")));
  ASSERT_TRUE(conn->send_text(R"({"id":"no-headers","method":"GET","path":"/x"})"));
  // "/slow" takes 800 ms and "/echo" answers at once, so if requests were forwarded side by side,
  // r2 would overtake r1.
  ASSERT_TRUE(conn->send_text(req_msg("r1", "POST", "/slow")));
  ASSERT_TRUE(conn->send_text(req_msg("r2", "POST", "/echo", bytes)));

  auto first = next_reply(*conn);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], "r1");
  EXPECT_EQ((*first)["status"], 200);
  EXPECT_EQ(b64::decode((*first)["body"].get<std::string>()).value(), "late");
  auto second = next_reply(*conn);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], "r2");
  EXPECT_EQ(b64::decode((*second)["body"].get<std::string>()).value(), bytes);
  // The route writes the name as "Content-Type"; it reaches the hub in lower case.
  EXPECT_EQ((*second)["headers"], json::parse(R"([["content-type","application/octet-stream"]])"));
  EXPECT_EQ((*second)["error"], nullptr);
  EXPECT_EQ(conn->pongs(), (std::vector<std::string>{"are-you-there"}));
}

TEST_F(Tunnel, SlowLocalServerGetsA502AndTheConnectionStays) {
  Tunables tuning;
  // Well below the 800 ms that "/slow" takes, so the forward is given up before the local server
  // answers.
  tuning.forward_limit = 200ms;
  AgentRun run(options(), tuning);
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send_text(req_msg("slow", "GET", "/slow")));
  auto r = next_reply(*conn);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 502);
  EXPECT_THAT((*r)["error"].get<std::string>(), ::testing::HasSubstr("timed out"));
  // A second request on the same connection shows that the timeout cost only the one reply.
  ASSERT_TRUE(conn->send_text(req_msg("next", "GET", "/fine")));
  auto n = next_reply(*conn);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["id"], "next");
  EXPECT_EQ(b64::decode((*n)["body"].get<std::string>()).value(), "ok:/fine");
}

TEST_F(Tunnel, AnnouncementsRepeatAndALateTickDoesNotBurst) {
  // A period long against a busy machine's delays: a burst shows as announcements moments apart,
  // a period as half of it or more even when one announcement is read late.
  Tunables tuning;
  // Half of this, 500 ms, is the smallest gap accepted below.
  tuning.announce_period = 1000ms;
  AgentRun run(options(), tuning);
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  expect_registration_and_two_announcements(*conn, kAnnouncement);
  auto t0 = Clock::now();
  EXPECT_EQ(conn->read_text(), std::optional<std::string>(kAnnouncement));
  EXPECT_GE(Clock::now() - t0, 500ms);

  // Hold the loop for longer than two periods: one late tick follows, then the period restarts.
  ASSERT_TRUE(conn->send_text(req_msg("hold", "GET", "/hold")));
  // Read directly rather than through next_reply, which would skip an announcement sent ahead of
  // the reply and hide it.
  auto r = conn->read_text();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ::testing::HasSubstr(R"("id":"hold")"));
  // With ticks due at about 1000, 2000 and 3000 ms and the loop held from 1000 to 3500, the tick
  // of 2000 fires at 3500. It is more than 5 ms late, so the next is set to 4500; keeping the old
  // schedule would make the tick of 3000 fire at once.
  EXPECT_EQ(conn->read_text(), std::optional<std::string>(kAnnouncement));  // the late tick
  auto late = Clock::now();
  EXPECT_EQ(conn->read_text(), std::optional<std::string>(kAnnouncement));
  EXPECT_GE(Clock::now() - late, 500ms);
}

TEST_F(Tunnel, ReconnectsTwoSecondsAfterTheHubGoesAway) {
  AgentRun run(options());
  auto conn = hub_.next_tunnel(10s);
  ASSERT_TRUE(conn);
  expect_registration_and_two_announcements(*conn, kAnnouncement);

  conn->close();  // with a close handshake
  auto t0 = Clock::now();
  auto again = hub_.next_tunnel(10s);
  ASSERT_TRUE(again);
  // The wait is 2000 ms, but the clock here starts only after close() has returned, when the agent
  // may already be waiting; the 100 ms of slack covers that.
  EXPECT_GE(Clock::now() - t0, 1900ms);
  expect_registration_and_two_announcements(*again, kAnnouncement);

  again->drop();  // without one
  auto third = hub_.next_tunnel(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->read_text(), std::optional<std::string>(R"({"register":1})"));

  // The agent reports that it is connecting before it opens the link, so once the third
  // registration has been read, all seven statuses compared below have been reported.
  EXPECT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 6; }, 5s));
  const std::string connected = "เชื่อมต่อแล้ว (t1)";
  EXPECT_TRUE(has_sequence(run.statuses(), {kConnecting, connected, kLost, kConnecting, connected, kLost,
                                            kConnecting}));
  auto lines = run.lines();
  // One line for each connection lost: the one closed and the one dropped.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ↻ hub connection closed — retrying in 2s…"), 2);
}

TEST_F(Tunnel, UnreachableOrRefusingHubIsRetriedForever) {
  Tunables tuning;
  tuning.retry_delay = 100ms;
  const std::string dead = "http://127.0.0.1:" + std::to_string(zv_test::unused_port());
  hub_.refuse_tunnels(401);
  // Three ways to fail: nobody listens, the hub answers the handshake with 401, and the address
  // has no scheme. None of them may end the run.
  for (std::string address : {dead, hub_.http_base(), "127.0.0.1:" + std::to_string(hub_.port())}) {
    SCOPED_TRACE(address);
    AgentOptions o = options();
    o.hub = address;
    AgentRun run(o, tuning);
    const std::vector<std::string> want = {kConnecting, kUnreachable, kConnecting, kUnreachable, kConnecting};
    EXPECT_TRUE(run.wait_statuses([&](const auto& s) { return s.size() >= want.size(); }, 10s));
    EXPECT_TRUE(has_sequence(run.statuses(), want));
    auto lines = run.lines();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_THAT(lines[6], ::testing::MatchesRegex("  ↻ cannot reach hub \\(.+\\) — retrying in 2s…"));
    // The token is in the connection address, but never in what is printed or reported.
    ASSERT_EQ(o.session->token, "tok-secret");
    for (const auto& line : lines) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
    for (const auto& status : run.statuses()) EXPECT_EQ(status.find("tok-secret"), std::string::npos) << status;
  }
  EXPECT_EQ(hub_.tunnels_accepted(), 0u);
}

TEST_F(Tunnel, GuestRequestThroughTheHubReachesTheLocalServerIntact) {
  hub_.serve_public();
  AgentRun run(options());
  // The second status means connected; before that the hub has no tunnel to forward through.
  ASSERT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 2; }, 10s));
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  std::string bytes;
  // Large enough that Base64 and JSON work moves off the runtime threads, both ways.
  for (int i = 0; i < 600000; ++i) bytes += static_cast<char>((i * 7919) & 0xFF);
  zelvora_agent::HttpRequest req;
  req.method = "POST";
  // The hub takes "/t/t1" off, so the local server sees "/echo".
  req.url = hub_.http_base() + "/t/t1/echo";
  req.headers = {{"content-type", "application/octet-stream"}};
  req.body = bytes;
  auto res = zv_test::run_sync(client->send(req));
  ASSERT_TRUE(res.ok()) << res.error().full();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, bytes);
  EXPECT_EQ(local_.seen().back().body, bytes);
  EXPECT_EQ(local_.seen().back().header("content-type"), "application/octet-stream");
}

// The tests' runs collect the console lines; the product's own run, with its default tunables,
// prints them on standard output.
TEST(TunnelConsole, TheProductsRunPrintsOnStandardOutput) {
  namespace asio = boost::asio;
  const std::string hub = "http://127.0.0.1:" + std::to_string(zv_test::unused_port());
  AgentOptions o;
  o.local = "http://localhost:8082";
  o.hub = hub;
  // A legacy id needs no sign-in, which would fail against this dead address and end the run
  // before the banner.
  o.legacy_id = "t9";
  // A plain int is enough, since the agent and the timer both run on this thread, inside
  // ctx.run().
  int statuses = 0;
  o.on_status =
      std::make_shared<const std::function<void(const std::string&)>>([&](const std::string&) { ++statuses; });

  ::testing::internal::CaptureStdout();
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  // Cancelling makes the retry wait throw, and the completion handler swallows that exception.
  // Without the cancellation the agent would retry forever and ctx.run() would not return.
  asio::co_spawn(ctx, zelvora_agent::run_agent(o),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, zelvora::Error) {}));
  // Stopped after the first failed attempt, while it waits to try again.
  asio::steady_timer timer(ctx);
  const auto give_up = Clock::now() + 20s;
  // Looks every 20 ms for the second status, which reports the failed attempt. After 20 seconds it
  // cancels regardless, so that a missing status fails the checks instead of hanging the test.
  std::function<void()> watch = [&] {
    timer.expires_after(20ms);
    timer.async_wait([&](boost::system::error_code) {
      if (statuses < 2 && Clock::now() < give_up) return watch();
      cancel.emit(asio::cancellation_type::terminal);
    });
  };
  watch();
  ctx.run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("◉ Brimvalent tunnel — ws://" + hub.substr(7) + "/r/connect/t9\n"
                                         "  local server : http://localhost:8082\n"
                                         "  public URL   : <hub>/t/t9/\n"));
  // The empty banner line followed directly by the retry line shows that no connected line was
  // printed.
  EXPECT_THAT(out, ::testing::HasSubstr("\n\n  ↻ cannot reach hub ("));
}

// The order of the blocks matters: an added root applies to the whole process and there is no call
// to take it back, so the cases without it must run first.
TEST(TunnelTls, WssNeedsATrustedCertificateNamingTheHost) {
  zv_test::TestHub hub(/*tls=*/true);
  zv_test::LocalServer local(local_route);
  Tunables tuning;
  tuning.retry_delay = 100ms;
  AgentOptions o;
  o.local = local.base();
  o.hub = hub.ws_base();
  o.user = "u";
  o.password = "p";
  // The reply has no token, so the connection address checked below has no query.
  hub.on_http([](const SeenRequest&) { return HubReply{200, R"({"tunnel_id":"tls1"})"}; });
  {
    // Not trusted yet: the account sign-in over HTTPS fails on the certificate.
    AgentRun run(o, tuning);
    auto e = run.result(10s);
    ASSERT_TRUE(e.has_value());
    EXPECT_THAT(e->full(), ::testing::HasSubstr("certificate"));
  }
  {
    // Without a user the password alone is ignored and the legacy id is used. That skips the
    // sign-in, so the certificate now fails at the tunnel, which is retried instead of ending the
    // run.
    o.user.reset();
    o.legacy_id = "tls1";
    AgentRun run(o, tuning);
    EXPECT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 2; }, 10s));
    EXPECT_EQ(run.statuses()[1], kUnreachable);
    EXPECT_EQ(hub.tunnels_accepted(), 0u);
  }
  // Affects only what is made afterwards; each run builds its own client and TLS context, so the
  // next AgentRun picks it up.
  zelvora_agent::tuning::trust_extra_root(zv_test::kTestCaPem);
  {
    o.legacy_id.reset();
    o.user = "u";
    AgentRun run(o, tuning);
    auto conn = hub.next_tunnel(10s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target(), "/r/connect/tls1");
    expect_registration_and_two_announcements(*conn, kAnnouncement);
  }
  {
    // Trusted, but the certificate does not name this host.
    AgentOptions wrong = o;
    // The legacy id again, so that it is the tunnel that meets the wrong name and not a sign-in
    // before it.
    wrong.user.reset();
    wrong.legacy_id = "tls1";
    wrong.hub = "wss://127.0.0.2:" + std::to_string(hub.port());
    AgentRun run(wrong, tuning);
    EXPECT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 2; }, 10s));
    EXPECT_EQ(run.statuses()[1], kUnreachable);
  }
}

}  // namespace
