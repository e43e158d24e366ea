// Administrator accounts, sessions and sign-in through real HTTP: the local administrator made at
// start, first-run setup, sign-in, the session cookie and bearer tokens, expiry, logout and the
// agent sign-in; the limit on wrong passwords per address and the turns of the password hashes;
// plus the password hash itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "server/auth/auth.hpp"
#include "common/diag.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"
#include "server/tests/support/local.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;

namespace {

const Headers kJson = {{"content-type", "application/json"}};

std::string login_body(const std::string& user, const std::string& pass) {
  nlohmann::json j = {{"username", user}, {"password", pass}};
  return j.dump();
}

std::string error_of(const Reply& r) { return nlohmann::json::parse(r.body).value("error", ""); }

// The token of the session cookie a reply sets.
std::string cookie_token(const Reply& r) {
  std::smatch m;
  std::string c = r.header("set-cookie");
  if (!std::regex_match(c, m, std::regex("zelvora_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax; Max-Age=604800")))
    return "";
  return m[1];
}

// Removes the local administrator so that the server is at its first-run state.
void empty_users(TestServer& srv) { sql_exec(srv, "DELETE FROM users"); }

}  // namespace

TEST(PasswordHash, IsAnArgon2idPhcStringThatVerifiesOnlyItsPassword) {
  auto h = auth::hash_password("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  EXPECT_TRUE(auth::verify_password(*h, "correct horse"));
  EXPECT_FALSE(auth::verify_password(*h, "correct horse "));
  EXPECT_FALSE(auth::verify_password(*h, ""));
  EXPECT_NE(*auth::hash_password("correct horse"), *h) << "a fresh salt every time";
  for (const char* bad : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$AAAA$BBBB", "$2b$10$abcdefghijk"})
    EXPECT_FALSE(auth::verify_password(bad, "correct horse")) << bad;
}

TEST(LocalAdmin, CreatedAtFirstStartWithAPrivateNoteAndKeptAfterwards) {
  TempDir dir;
  std::string first;
  {
    TestServer srv(TestServerOptions{dir.path(), std::nullopt, std::nullopt});
    auto path = srv.data_dir() / "local-admin.txt";
    first = read_text(path);
    EXPECT_TRUE(std::regex_match(first, std::regex("studio / [0-9a-f]{12}\n")));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM users WHERE username = 'studio'"), 1);

    auto status = srv.get("/api/auth/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, R"({"needs_setup":false})");
    auto setup = srv.post_json("/api/auth/setup", login_body("x", "y"));
    EXPECT_EQ(setup.status, 403);
    EXPECT_EQ(error_of(setup), "an admin account already exists — sign in instead");

    // The note's password signs in.
    EXPECT_EQ(srv.post_json("/api/auth/login", login_body("studio", first.substr(9, 12))).status, 200);
  }
  TestServer again(TestServerOptions{dir.path(), std::nullopt, std::nullopt});
  EXPECT_EQ(read_text(dir.path() / "local-admin.txt"), first);
  EXPECT_EQ(sql_int(again, "SELECT COUNT(*) FROM users"), 1);
}

TEST(LocalAdmin, UnwritableNoteStillLeavesTheAccountAndTheServerRunning) {
  TempDir dir;
  // A folder where the note should go: the write fails whatever the user's privileges.
  std::filesystem::create_directories(dir.path() / "local-admin.txt");
  std::vector<std::string> warnings;
  std::mutex m;
  zelvora::diag::set_sink([&](zelvora::diag::Level l, std::string_view, const std::string& text) {
    std::lock_guard lk(m);
    if (l == zelvora::diag::Level::Warning) warnings.push_back(text);
  });
  {
    TestServer srv(TestServerOptions{dir.path(), std::nullopt, std::nullopt});
    EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM users WHERE username = 'studio'"), 1);
    EXPECT_EQ(srv.get("/api/health").status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "local-admin.txt"));
  }
  zelvora::diag::set_sink({});
  for (const auto& w : warnings) EXPECT_EQ(w.find("local admin"), std::string::npos) << w;
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(util::kTempPrefix), std::string::npos);
}

TEST(Setup, ValidatesNameAndPasswordByCharactersThenCreatesTheFirstAccount) {
  TestServer srv;
  empty_users(srv);
  EXPECT_EQ(srv.get("/api/auth/status").body, R"({"needs_setup":true})");

  struct Case {
    std::string user, pass, error;
  };
  std::vector<Case> refused = {
      {"  ab  ", "secret1", "username must be at least 3 characters"},
      {"ab", "123", "username must be at least 3 characters"},  // both short: the name decides
      {"กขค", "กขคงจ", "password must be at least 6 characters"},  // 15 bytes but 5 characters
      {"abc", " 1234", "password must be at least 6 characters"},
  };
  for (const auto& c : refused) {
    auto r = srv.post_json("/api/auth/setup", login_body(c.user, c.pass));
    EXPECT_EQ(r.status, 400) << c.user;
    EXPECT_EQ(error_of(r), c.error) << c.user;
  }
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM users"), 0);

  // Three Thai characters are enough for a name; six spaces are a password.
  auto ok = srv.post_json("/api/auth/setup", login_body("  กขค  ", "      "));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"username":"กขค"})");
  std::string token = cookie_token(ok);
  ASSERT_FALSE(token.empty()) << ok.header("set-cookie");
  EXPECT_EQ(srv.get("/api/auth/me", session_cookie(token)).body, R"({"username":"กขค"})");

  EXPECT_EQ(srv.post_json("/api/auth/login", login_body("กขค", "      ")).status, 200);
  EXPECT_EQ(srv.post_json("/api/auth/login", login_body("กขค", "")).status, 401);
  EXPECT_EQ(srv.post_json("/api/auth/setup", login_body("another", "secret12")).status, 403);
}

TEST(Setup, SimultaneousFirstRunRequestsCreateOneAccount) {
  TestServer srv;
  empty_users(srv);
  constexpr int kClients = 6;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = srv.post_json("/api/auth/setup", login_body("admin" + std::to_string(i), "password")).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kClients - 1);
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM users"), 1);
}

TEST(Login, MatchesTheTrimmedNameExactlyAndThePasswordAsSent) {
  TestServer srv;
  empty_users(srv);
  ASSERT_EQ(srv.post_json("/api/auth/setup", login_body("Studio", " pass word ")).status, 200);
  struct Case {
    std::string user, pass;
    int status;
  };
  std::vector<Case> cases = {
      {"Studio", " pass word ", 200},
      {"  Studio\t", " pass word ", 200},
      {"studio", " pass word ", 401},
      {"Studio", "pass word", 401},
      {"nobody", " pass word ", 401},
  };
  for (const auto& c : cases) {
    auto r = srv.post_json("/api/auth/login", login_body(c.user, c.pass));
    EXPECT_EQ(r.status, c.status) << c.user << "/" << c.pass;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})");
      EXPECT_FALSE(cookie_token(r).empty()) << r.header("set-cookie");
    } else {
      EXPECT_EQ(error_of(r), "invalid username or password");
      EXPECT_TRUE(r.all("set-cookie").empty());
    }
  }
  // A stored hash that is not a PHC string is a wrong password, not a failure.
  sql_exec(srv, "UPDATE users SET password_hash = 'garbage'");
  EXPECT_EQ(srv.post_json("/api/auth/login", login_body("Studio", " pass word ")).status, 401);
}

TEST(Login, BodyReaderRefusals) {
  TestServer srv;
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    int status;
  };
  std::vector<Case> cases = {
      {"no content type", login_body("studio", "x"), {}, 415},
      {"text content type", login_body("studio", "x"), {{"content-type", "text/plain"}}, 415},
      {"malformed", "{\"username\":", kJson, 400},
      {"missing password", R"({"username":"studio"})", kJson, 422},
      {"number as name", R"({"username":5,"password":"x"})", kJson, 422},
      {"duplicate member", R"({"username":"a","username":"b","password":"x"})", kJson, 422},
      {"array too long", R"(["a","b","c"])", kJson, 422},
      {"array in member order", R"(["nobody","wrong"])", kJson, 401},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/auth/login", "/api/auth/setup", "/api/agent/login"}) {
      auto r = srv.request("POST", path, c.body, c.headers);
      int want = c.status;
      if (want == 401 && std::string(path) == "/api/auth/setup") want = 403;
      EXPECT_EQ(r.status, want) << c.what << " " << path;
    }
  }
}

TEST(Sessions, TokensAreStoredHashedAndPresentedByCookieOrBearer) {
  TestServer srv;
  std::string token = srv.admin_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM sessions WHERE token = ?1", {token}), 0);
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM sessions WHERE token = ?1 AND kind = 'web'", {auth::token_hash(token)}),
            1);
  // The stored value itself is no credential.
  EXPECT_EQ(srv.get("/api/auth/me", bearer(auth::token_hash(token))).status, 401);

  std::string other = srv.admin_token();  // a second sign-in; the first session stays live
  struct Case {
    const char* what;
    Headers headers;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"cookie", session_cookie(token), 200, ""},
      {"bearer", bearer(other), 200, ""},
      {"nothing", {}, 401, "not signed in"},
      {"empty cookie", {{"cookie", "zelvora_session="}}, 401, "invalid or expired session"},
      {"lower-case scheme is no bearer", {{"authorization", "bearer " + token}}, 401, "not signed in"},
      {"dead bearer wins over live cookie",
       {{"authorization", "Bearer " + std::string(64, 'a')}, {"cookie", "zelvora_session=" + token}},
       401,
       "invalid or expired session"},
      {"live bearer wins over dead cookie",
       {{"authorization", "Bearer " + token}, {"cookie", "zelvora_session=dead"}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    auto r = srv.get("/api/auth/me", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"username":"studio"})") << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
}

TEST(Sessions, ExpireWhenTheirTimeIsReached) {
  TestServer srv;
  std::string token = srv.admin_token();
  ASSERT_EQ(srv.get("/api/auth/me", bearer(token)).status, 200);
  sql_exec(srv, "UPDATE sessions SET expires_at = ?1 WHERE token = ?2", {util::now_ms(), auth::token_hash(token)});
  auto r = srv.get("/api/auth/me", bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "invalid or expired session");
  EXPECT_EQ(srv.get("/api/events", session_cookie(token)).status, 401);
}

TEST(Logout, EndsTheSessionAndAlwaysClearsTheCookie) {
  TestServer srv;
  const std::string clear = "zelvora_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  auto bare = srv.request("POST", "/api/auth/logout");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"ok":true})");
  EXPECT_EQ(bare.all("set-cookie"), std::vector<std::string>{clear});

  std::string token = srv.admin_token();
  std::string kept = srv.admin_token();
  for (int i = 0; i < 2; ++i) {
    auto r = srv.request("POST", "/api/auth/logout", "not json at all", session_cookie(token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.all("set-cookie"), std::vector<std::string>{clear});
  }
  EXPECT_EQ(srv.get("/api/auth/me", session_cookie(token)).status, 401);
  EXPECT_EQ(srv.get("/api/auth/me", session_cookie(kept)).status, 200);
}

TEST(AgentLogin, HandsOutANinetyDaySessionWithTheEventList) {
  TestServer srv;
  std::string pass = read_text(srv.data_dir() / "local-admin.txt").substr(9, 12);
  auto none = srv.post_json("/api/agent/login", login_body(" studio ", pass));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.all("set-cookie").empty());
  auto j = nlohmann::json::parse(none.body);
  EXPECT_EQ(j["events"], nlohmann::json::array());
  EXPECT_EQ(j["expires_in_ms"], 7776000000);
  std::string token = j["token"];
  ASSERT_EQ(token.size(), 64u);
  int64_t expires = sql_int(srv, "SELECT expires_at FROM sessions WHERE token = ?1 AND kind = 'agent'",
                            {auth::token_hash(token)});
  EXPECT_NEAR(double(expires - util::now_ms()), 7776000000.0, 60000.0);

  // Its token opens the administrator routes like a web session's.
  auto created = srv.post_json("/api/events", R"({"title":"First"})", bearer(token));
  ASSERT_EQ(created.status, 200);
  srv.post_json("/api/events", R"({"title":"Second"})", bearer(token));
  auto listed = nlohmann::json::parse(srv.post_json("/api/agent/login", login_body("studio", pass)).body);
  ASSERT_EQ(listed["events"].size(), 2u);
  EXPECT_EQ(listed["events"][0]["title"], "Second");
  EXPECT_EQ(listed["events"][0].size(), 3u);
  EXPECT_TRUE(listed["events"][1].contains("slug"));

  auto bad = srv.post_json("/api/agent/login", login_body("studio", pass + "x"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(error_of(bad), "invalid username or password");
}

namespace {

// One request on a new connection from the loopback address `from`.
Reply post_from(TestServer& srv, const std::string& from, const std::string& path, const std::string& body) {
  ClientConn c(srv.port(), std::chrono::seconds(60), 0, from);
  if (!c.connected()) return Reply{};
  return c.request("POST", path, body, kJson);
}

int retry_after_of(const Reply& r) { return std::stoi("0" + r.header("retry-after")); }

}  // namespace

TEST(SignInLimit, WrongPasswordsAreLimitedPerAddressAndTheAccountIsNeverLocked) {
  TestServer srv;
  const std::string pass = read_text(srv.data_dir() / "local-admin.txt").substr(9, 12);
  // Ten wrong passwords (for any name) from one address, each looked at...
  for (int i = 0; i < 10; ++i) {
    auto r = post_from(srv, "127.0.0.2", "/api/auth/login", login_body(i % 2 ? "studio" : "nobody", "wrong"));
    ASSERT_EQ(r.status, 401) << i << " " << r.body;
  }
  // ...then, within the minute, that address's tries are refused before anything is looked at:
  // the right password too, and the agent's sign-in.
  for (const auto& [path, password] : std::vector<std::pair<std::string, std::string>>{
           {"/api/auth/login", "wrong"}, {"/api/auth/login", pass}, {"/api/agent/login", pass}}) {
    auto refused = post_from(srv, "127.0.0.2", path, login_body("studio", password));
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(error_of(refused), auth::kTooManyFailures);
    EXPECT_GE(retry_after_of(refused), 1) << refused.header("retry-after");
    EXPECT_LE(retry_after_of(refused), 60) << refused.header("retry-after");
    EXPECT_TRUE(refused.all("set-cookie").empty());
  }
  // The account itself is not locked: from another address the right password signs in.
  auto other = post_from(srv, "127.0.0.3", "/api/auth/login", login_body("studio", pass));
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_FALSE(cookie_token(other).empty());
  // Right passwords do not count: an address that signs in again and again is never refused.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(post_from(srv, "127.0.0.4", "/api/auth/login", login_body("studio", pass)).status, 200) << i;
}

TEST(SignInLimit, WrongPasswordsArrivingAtOnceAreCheckedNoMoreThanTheLimit) {
  TestServer srv;
  constexpr int kTries = 40;
  std::atomic<int> checked{0}, refused{0}, other{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < kTries; ++i) {
    tries.emplace_back([&] {
      auto r = post_from(srv, "127.0.0.5", "/api/auth/login", login_body("studio", "wrong"));
      if (r.status == 401) ++checked;
      else if (r.status == 429) ++refused;
      else ++other;
    });
  }
  for (auto& t : tries) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(checked.load(), 10);
  EXPECT_EQ(refused.load(), kTries - 10);
}

TEST(SignInTurns, WaitingSignInsHoldNoThreadAndAnotherAddressIsNext) {
  // Every hashing place is held by the test, so the sign-ins below wait for their turn: 64 of
  // them, as many as the blocking pool has threads. A statement must still run at once, a
  // newcomer from another address takes the room of the crowd's latest and is served in the first
  // round of turns, and the crowd's displaced sign-in is told to come back.
  TestServer srv;
  auto ev = insert_event(srv);
  const std::string pass = read_text(srv.data_dir() / "local-admin.txt").substr(9, 12);
  auto& gate = srv.state()->guards.hashes;
  std::vector<zelvora::rt::FairGate::Pass> held;
  for (size_t i = 0; i < gate.limits().places; ++i) held.push_back(run_sync(gate.enter("test")));
  ASSERT_EQ(gate.holding(), gate.limits().places);

  const size_t crowd = gate.limits().waiting;  // 64: ten from each address but the last
  std::atomic<int> crowd_done{0}, crowd_401{0}, crowd_503{0};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < crowd; ++i) {
    clients.emplace_back([&, i] {
      auto r = post_from(srv, "127.0.3." + std::to_string(1 + i / 10), "/api/auth/login", login_body("studio", "wrong"));
      if (r.status == 401) ++crowd_401;
      if (r.status == 503) {
        ++crowd_503;
        EXPECT_EQ(error_of(r), auth::kHashingCrowded);
        EXPECT_EQ(r.header("retry-after"), "1");
      }
      ++crowd_done;
    });
  }
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == crowd; })) << gate.waiting();

  auto info = srv.get("/api/g/test-" + ev.id + "/info");
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(crowd_done.load(), 0);

  int crowd_done_before_newcomer = -1;
  std::thread newcomer([&] {
    auto r = post_from(srv, "127.0.4.1", "/api/auth/login", login_body("studio", pass));
    crowd_done_before_newcomer = crowd_done.load();
    EXPECT_EQ(r.status, 200) << r.body;
  });
  // The queue was full: the newcomer took the room of the crowd's latest, which was refused.
  ASSERT_TRUE(wait_until([&] { return crowd_503.load() == 1; }));
  EXPECT_EQ(gate.waiting(), crowd);

  held.clear();
  newcomer.join();
  for (auto& t : clients) t.join();
  EXPECT_EQ(crowd_401.load(), int(crowd) - 1);
  // Its turn came after at most one of each address ahead of it in the ring (and those still
  // hashing when it began), never after the crowd: in arrival order it would have come last. The
  // crowd answered between its answer and this look (a loaded machine) is allowed for.
  EXPECT_LT(crowd_done_before_newcomer, int(crowd) / 2);
}
