// The guest gallery: its public facts, the PIN unlock and its cookie, the gate in front of every
// other guest route, the counts and the photo pages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/api/session.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/util/crypto.hpp"
#include "server/util/text.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;

namespace {

// The tests start a server per test, seed its database directly through fixtures and SQL, then
// send HTTP requests and compare statuses, bodies and cookies. Requests find a gallery by slug,
// built here from the event id, while cookies are named after the id and carry a keyed hash of the
// PIN. Wrong PINs count against the sending address and gallery together, so tests of that limit
// choose their source address on the loopback network. Seeding must come before the request that
// reads it, and the order of unlock attempts matters because earlier ones use up the allowance.
std::string slug_of(const TestEvent& e) { return "test-" + e.id; }

// Returns the keys in the order the object holds them, so comparing against a full list catches
// extra and missing fields as well as wrong names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class Guest : public ::testing::Test {
 protected:
  // Photos of an event in every status, with distinct creation times.
  void add_photos(const TestEvent& ev, const std::vector<std::pair<std::string, int64_t>>& status_created) {
    for (const auto& [status, created] : status_created)
      insert_photo(srv, ev.id, [&, s = status, c = created](TestPhoto& t) {
        t.status = s;
        t.created_at = c;
      });
  }
  // `n` ready photos inserted in one statement.
  void add_many(const TestEvent& ev, int n) {
    sql_exec(srv,
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?2) "
             "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, created_at) "
             "SELECT printf('p%05d', i), ?1, printf('h%05d', i), 'x.jpg', 'jpg', 1, 'ready', 1000 + i FROM c",
             {ev.id, int64_t(n)});
  }
  // GoogleTest builds a new fixture object for each test, so photos, PINs and spent attempts don't
  // carry over from one test to the next.
  TestServer srv;
};

TEST_F(Guest, InfoShowsOnlyPublicFacts) {
  auto ev = insert_event(srv, "4321");
  // Replaces the slug given at insertion, so slug_of does not apply to this event and the requests
  // below spell the slug out.
  sql_exec(srv, "UPDATE events SET slug='our-day', partner_a='A', partner_b='B', event_date='2026-01-02' WHERE id=?1",
           {ev.id});
  add_photos(ev, {{"ready", 1}, {"ready", 2}, {"queued", 3}, {"failed", 4}, {"processing", 5}});
  auto r = srv.get("/api/g/our-day/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.all("set-cookie").empty());
  auto j = body_json(r);
  // The full list is compared on purpose: a field added to the public answer fails here until
  // someone decides that guests without a PIN may see it.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"event_date", "face_enabled", "partner_a", "partner_b", "photo_count",
                                                   "pin_required", "slug", "title"}));
  // Two of the five photos are ready; queued, failed and processing ones are left out of the
  // public count.
  EXPECT_EQ(j["photo_count"], 2);
  EXPECT_EQ(j["pin_required"], true);
  EXPECT_EQ(j["face_enabled"], false);  // no face models in this data folder
  EXPECT_EQ(j["event_date"], "2026-01-02");
  EXPECT_EQ(j["slug"], "our-day");
  // Searches the raw body, so the id, upload token or PIN would be found even inside another
  // field's value.
  EXPECT_EQ(r.body.find(ev.id), std::string::npos);
  EXPECT_EQ(r.body.find(ev.upload_token), std::string::npos);
  EXPECT_EQ(r.body.find("4321"), std::string::npos);

  auto missing = srv.get("/api/g/no-such-gallery/info");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_json(missing)["error"], "event not found");
}

TEST_F(Guest, UnlockHandsOutTheCookieForTheTrimmedPin) {
  auto ev = insert_event(srv, "4321");
  std::string path = "/api/g/" + slug_of(ev) + "/unlock";
  auto wrong = srv.post_json(path, R"({"pin":"1234"})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(body_json(wrong)["error"], "PIN ไม่ถูกต้อง");
  EXPECT_TRUE(wrong.all("set-cookie").empty());

  // An ordinary literal, so the doubled backslash sends the JSON escape \t, which decodes to a
  // tab. The server must trim " 4321" plus tab to 4321 and ignore the unknown field.
  auto r = srv.post_json(path, "{\"pin\":\" 4321\\t\",\"other\":1}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Computed from the trimmed PIN; hashing the text as sent, with its spaces, would give a
  // different value.
  std::string value = util::keyed_hash(srv.state()->config.secret, "4321");
  std::string name = api::pin_cookie_name(ev.id);
  EXPECT_EQ(name.size(), 18u);
  // Comparing the whole list also proves that exactly one cookie is set. Its lifetime of 2592000
  // seconds is 30 * 24 * 3600, or 30 days.
  EXPECT_EQ(r.all("set-cookie"),
            std::vector<std::string>{name + "=" + value + "; Path=/; SameSite=Lax; Max-Age=2592000"});

  // The handed-out cookie opens the gallery.
  EXPECT_EQ(srv.get("/api/g/" + slug_of(ev) + "/summary", {{"cookie", name + "=" + value}}).status, 200);

  // Body refusals come before the lookup.
  EXPECT_EQ(srv.post_json(path, R"({"pin":4321})").status, 422);
  EXPECT_EQ(srv.post_json(path, R"({})").status, 422);
  // Valid JSON, but sent without a JSON content type, which is refused with 415 rather than 422.
  EXPECT_EQ(srv.request("POST", path, R"({"pin":"4321"})").status, 415);
  EXPECT_EQ(srv.post_json("/api/g/nope/unlock", R"({"pin":"x"})").status, 404);
}

// One POST on a connection from the given local address; the raw answer.
std::string post_from(const std::string& source, uint16_t port, const std::string& path, const std::string& json) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.open(boost::asio::ip::tcp::v4());
  s.bind({boost::asio::ip::make_address(source), 0});
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                            "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(json.size()) + "\r\n\r\n" + json));
  std::string out;
  boost::system::error_code ec;
  // Reads until the server closes, which the Connection: close header asks for. The end of the
  // stream arrives as an error code, and passing ec keeps it from being thrown.
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

TEST_F(Guest, WrongPinsAreLimitedPerAddressAndGallery) {
  auto ev = insert_event(srv, "4321");
  auto other = insert_event(srv, "1111");
  const std::string path = "/api/g/" + slug_of(ev) + "/unlock";
  // Sends 1000 to 1009, none of which is the real PIN, to spend the whole allowance of ten.
  for (int i = 0; i < 10; ++i) {
    auto wrong = srv.post_json(path, R"({"pin":")" + std::to_string(1000 + i) + R"("})");
    ASSERT_EQ(wrong.status, 403) << i;
  }
  // The eleventh try within the minute is refused before the PIN is looked at: the right one too.
  for (const char* pin : {"0000", "4321"}) {
    auto refused = srv.post_json(path, std::string(R"({"pin":")") + pin + R"("})");
    EXPECT_EQ(refused.status, 429) << pin;
    EXPECT_EQ(body_json(refused)["error"], "ใส่ PIN ผิดหลายครั้งเกินไป — ลองใหม่อีกครั้งในสักครู่");
    // The leading zero turns a missing header into 0, which fails the check below instead of
    // making stoi throw. A real value is unchanged: "037" parses as 37.
    const int wait = std::stoi("0" + refused.header("retry-after"));
    EXPECT_GE(wait, 1) << refused.header("retry-after");
    EXPECT_LE(wait, 60) << refused.header("retry-after");
    EXPECT_TRUE(refused.all("set-cookie").empty());
  }
  // Another gallery from the same address, and the same gallery from another address, open as usual.
  EXPECT_EQ(srv.post_json("/api/g/" + slug_of(other) + "/unlock", R"({"pin":"1111"})").status, 200);
  auto elsewhere = post_from("127.0.0.2", srv.port(), path, R"({"pin":"4321"})");
  EXPECT_EQ(elsewhere.rfind("HTTP/1.1 200", 0), 0u) << elsewhere;
  EXPECT_NE(elsewhere.find(api::pin_cookie_name(ev.id) + "="), std::string::npos) << elsewhere;
  // A gallery without a PIN has nothing to guess and is never limited.
  auto open = insert_event(srv);
  // Twelve tries go past the limit of ten, so counting attempts on an open gallery would show up
  // as a 429.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(srv.post_json("/api/g/" + slug_of(open) + "/unlock", R"({"pin":"x"})").status, 200) << i;
}

TEST_F(Guest, WrongPinsArrivingAtOnceAreCheckedNoMoreThanTheLimit) {
  // Bursts of 100 wrong PINs sent at the same moment, each burst from an address not seen before:
  // every request waits, fully sent but for its last byte, until all of the burst are ready. No
  // more than 10 of a burst may have their PIN looked at (403); the others are refused (429).
  auto ev = insert_event(srv, "4321");
  const std::string path = "/api/g/" + slug_of(ev) + "/unlock";
  const std::string json = R"({"pin":"0000"})";
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                              "\r\n\r\n" + json;
  constexpr int kBursts = 25, kTries = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::string source = "127.0.1." + std::to_string(burst + 1);
    // Declared inside the loop so that each burst starts from zero. The threads hold references to
    // these counters, so they must be joined before the iteration ends.
    std::atomic<int> ready{0}, checked{0}, refused{0}, other{0};
    std::vector<std::thread> tries;
    for (int i = 0; i < kTries; ++i) {
      tries.emplace_back([&] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) s.bind({boost::asio::ip::make_address(source), 0}, ec);
        if (!ec) s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()}, ec);
        // Holds back the final byte, so the server cannot finish reading the body and has to wait
        // before it checks the PIN.
        if (!ec) boost::asio::write(s, boost::asio::buffer(request.data(), request.size() - 1), ec);
        // Counted even when connecting failed; otherwise the remaining threads would spin forever
        // waiting for the full hundred. A failed thread skips the remaining I/O and ends up in
        // other.
        ++ready;
        while (ready.load() < kTries) std::this_thread::yield();
        if (!ec) boost::asio::write(s, boost::asio::buffer(request.data() + request.size() - 1, 1), ec);
        std::string out;
        if (!ec) boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
        if (out.rfind("HTTP/1.1 403", 0) == 0) ++checked;
        else if (out.rfind("HTTP/1.1 429", 0) == 0) ++refused;
        else ++other;
      });
    }
    for (auto& t : tries) t.join();
    SCOPED_TRACE("burst " + std::to_string(burst));
    // Must be zero for the next two counts to mean anything: a connection error or unexpected
    // status would otherwise hide among the hundred.
    EXPECT_EQ(other.load(), 0);
    // An exact count, so the test catches a limiter that lets extra requests through under
    // contention as well as one that refuses too early.
    EXPECT_EQ(checked.load(), 10);
    EXPECT_EQ(refused.load(), kTries - 10);
  }
}

TEST_F(Guest, UnlockOfAnOpenGallerySetsNoCookie) {
  auto ev = insert_event(srv);
  auto r = srv.post_json("/api/g/" + slug_of(ev) + "/unlock", R"({"pin":"anything"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(r.all("set-cookie").empty());
  // The body is still validated although no PIN is needed, so null is refused where any string is
  // accepted.
  EXPECT_EQ(srv.post_json("/api/g/" + slug_of(ev) + "/unlock", R"({"pin":null})").status, 422);
}

// Every gated route refuses a guest without the gallery's right cookie, and answers with it.
TEST_F(Guest, GateClosesEveryGatedRoute) {
  auto ev = insert_event(srv, "4321");
  auto other = insert_event(srv, "9999");
  add_photos(ev, {{"ready", 1}});
  std::string good = pin_cookie(srv, ev);
  std::string name = api::pin_cookie_name(ev.id);
  // Made with the server's real secret but another PIN, so it has the right form and fails only
  // because the PIN differs.
  std::string stale = name + "=" + util::keyed_hash(srv.state()->config.secret, "0000");
  std::string other_cookie = pin_cookie(srv, other);
  // Keeps what follows the first '=' in the other gallery's cookie and puts it under this
  // gallery's name, so the gate must check the value and not just find the name.
  std::string other_value_our_name = name + "=" + other_cookie.substr(other_cookie.find('=') + 1);

  struct Route {
    std::string method, path, body, content_type;
  };
  std::string base = "/api/g/" + slug_of(ev);
  Multipart mp;
  mp.file("file", "me.jpg", "not an image");
  std::string mp_body = mp.finish();
  std::vector<Route> routes = {
      {"GET", base + "/summary", "", ""},
      {"GET", base + "/photos", "", ""},
      {"POST", base + "/faces/search", mp_body, mp.content_type()},
      {"POST", base + "/faces/download", R"({"photo_ids":["x"]})", "application/json"},
  };
  std::vector<std::pair<std::string, std::string>> refused = {
      {"no cookie", ""}, {"wrong value", name + "=abc"}, {"stale PIN", stale},
      {"another gallery's cookie", other_cookie}, {"another gallery's value", other_value_our_name}};
  // Four routes times five cookies give 20 refusals. Bodies and content types are the same in the
  // refused and accepted requests, so the cookie alone decides between them.
  for (const auto& route : routes) {
    for (const auto& [why, cookie] : refused) {
      Headers h;
      if (!route.content_type.empty()) h.push_back({"content-type", route.content_type});
      if (!cookie.empty()) h.push_back({"cookie", cookie});
      auto r = srv.request(route.method, route.path, route.body, h);
      EXPECT_EQ(r.status, 401) << route.path << " with " << why;
      EXPECT_EQ(body_json(r)["error"], "event PIN required") << route.path << " with " << why;
    }
    // An unrelated cookie comes first, so the gate has to pick its own out of a list.
    Headers h = {{"cookie", "a=b; " + good}};
    if (!route.content_type.empty()) h.push_back({"content-type", route.content_type});
    // Only the gate is under test: the upload is not an image and photo "x" does not exist, so the
    // handlers behind it may answer with other errors.
    EXPECT_NE(srv.request(route.method, route.path, route.body, h).status, 401) << route.path;
  }
  // A changed PIN locks the old cookie out.
  sql_exec(srv, "UPDATE events SET pin='5555' WHERE id=?1", {ev.id});
  EXPECT_EQ(srv.get(base + "/summary", {{"cookie", good}}).status, 401);
}

TEST_F(Guest, SummaryCountsEveryStatus) {
  auto ev = insert_event(srv);
  auto empty = srv.get("/api/g/" + slug_of(ev) + "/summary");
  ASSERT_EQ(empty.status, 200);
  // An event without photos has to report zeros, not null or absent fields.
  EXPECT_EQ(empty.body, R"({"pending":0,"ready":0,"total":0})");
  add_photos(ev, {{"ready", 1}, {"ready", 2}, {"queued", 3}, {"processing", 4}, {"queued", 5}, {"failed", 6}});
  // Pending joins two queued and one processing photo, 3 in all. The failed photo appears only in
  // the total: 3 + 2 + 1 = 6.
  EXPECT_EQ(srv.get("/api/g/" + slug_of(ev) + "/summary").body, R"({"pending":3,"ready":2,"total":6})");
}

TEST_F(Guest, PhotoPagesNewestFirstWithClampedLimits) {
  auto ev = insert_event(srv);
  // Three more than the largest page of 500, so the cap on limit=501 can be told apart from simply
  // running out of photos.
  add_many(ev, 503);
  // Both are newer than p00503, so they would head the first page and raise the total if photos
  // that aren't ready were listed.
  add_photos(ev, {{"queued", 99999}, {"failed", 99998}});
  std::string path = "/api/g/" + slug_of(ev) + "/photos";
  struct Case {
    std::string query;
    size_t items;
    std::string first_id;
  };
  // Limits are clamped to 1..500 with a default of 200, and a negative offset counts as 0. With
  // offset=1 the newest photo is skipped, so the page starts at p00502. An offset at or past 503
  // gives an empty page, while the total stays 503.
  std::vector<Case> cases = {
      {"", 200, "p00503"},           {"?limit=0", 1, "p00503"},         {"?limit=-5", 1, "p00503"},
      {"?limit=501", 500, "p00503"}, {"?limit=2&offset=1", 2, "p00502"}, {"?offset=-3&limit=1", 1, "p00503"},
      {"?offset=503", 0, ""},        {"?offset=10000&limit=3", 0, ""},   {"?limit=3&extra=zz", 3, "p00503"},
  };
  for (const auto& c : cases) {
    auto r = srv.get(path + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["total"], 503) << c.query;
    ASSERT_EQ(j["items"].size(), c.items) << c.query;
    if (c.items) {
      EXPECT_EQ(j["items"][0]["id"], c.first_id) << c.query;
    }
  }
  // Out-of-range integers are clamped, but text, fractions and a repeated parameter are refused.
  for (std::string bad : {"?limit=ten", "?offset=1.5", "?limit=1&limit=2"}) EXPECT_EQ(srv.get(path + bad).status, 400) << bad;
}

TEST_F(Guest, PhotosWithTheSameTimeComeInDescendingIdOrder) {
  auto ev = insert_event(srv);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(insert_photo(srv, ev.id, [](TestPhoto& t) { t.created_at = 7; }).id);
  // A later time puts this photo first whatever its id, showing that time outranks id.
  ids.push_back(insert_photo(srv, ev.id, [](TestPhoto& t) { t.created_at = 8; }).id);
  auto j = nlohmann::json::parse(srv.get("/api/g/" + slug_of(ev) + "/photos").body);
  std::vector<std::string> got;
  for (const auto& item : j["items"]) got.push_back(item["id"]);
  std::vector<std::string> same(ids.begin(), ids.begin() + 3);
  // Sorting through reverse iterators leaves the vector in descending order when read forwards: a,
  // c, b becomes c, b, a.
  std::sort(same.rbegin(), same.rend());
  EXPECT_EQ(got, (std::vector<std::string>{ids[3], same[0], same[1], same[2]}));
}

}  // namespace
