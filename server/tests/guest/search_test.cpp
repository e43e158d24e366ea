// Selfie search: the scoring (best face per photo, common length, index-order sums), the ranking
// and the reply's numbers; the route's refusals and selfie parts; and end to end with the test face
// models: photos uploaded and processed by the workers, then a selfie finds exactly its person's
// photos, best first; selfies waiting their turn in a bounded queue, address by address.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server/faces/engine.hpp"
#include "server/guest/guest.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/test_server.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
using guest::Match;
namespace ft = zelvora_server::faces::testing;
namespace fs = std::filesystem;

namespace {

// Gives the scorer the same byte form the engine's own conversion makes, so the tests and the
// scorer agree on the layout.
std::vector<uint8_t> bytes_of(const std::vector<float>& v) { return faces::embedding_to_bytes(v); }

// The plain definition: products summed in index order over the common length.
float reference_dot(const std::vector<float>& q, const std::vector<float>& e) {
  // A float sum on purpose: a double, or another order of adding, rounds differently in the last
  // bits, and the scorer is compared bit for bit.
  float s = 0;
  for (size_t i = 0; i < std::min(q.size(), e.size()); ++i) s += q[i] * e[i];
  return s;
}

// The engine is taken by reference, so successive calls carry on one sequence and give different
// vectors.
std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(SearchScoring, MatchesIndexOrderSumsBitForBit) {
  // A fixed seed keeps a failure repeatable from run to run.
  std::mt19937 rng(7);
  auto q = random_vector(rng, 512);
  guest::FaceScorer scorer(q);
  std::vector<float> expected;
  // 21 faces (not a multiple of the group), lengths around the selfie's, trailing odd bytes.
  for (int i = 0; i < 21; ++i) {
    // The order of the tests decides: 0, 5, 10, 15 and 20 give 300 floats, then 7 and 14 give 600,
    // the rest 512. So the common length is 300 for the short faces and 512 for the long ones,
    // whose last 88 floats must not count.
    size_t n = i % 5 == 0 ? 300 : i % 7 == 0 ? 600 : 512;
    auto e = random_vector(rng, n);
    auto b = bytes_of(e);
    // One byte is no whole float: 300 floats become 1201 bytes and must still score as 300. The
    // expected sum comes from the vector without this byte.
    if (i % 3 == 0) b.push_back(0xAB);
    scorer.add("p" + std::to_string(i), b);
    expected.push_back(reference_dot(q, e));
  }
  auto got = scorer.finish();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].photo_id, "p" + std::to_string(i));
    // Comparing the bits is stricter than comparing floats, which would take 0.0 and -0.0 as
    // equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(expected[i])) << i;
  }
}

TEST(SearchScoring, BestFacePerPhotoInFirstSeenOrder) {
  // With this selfie a face's score is simply its first number: {0.2, 9.0} gives 0.2 * 1 + 9.0 * 0
  // = 0.2. The one-number faces below are scored over a common length of 1.
  guest::FaceScorer scorer({1.0f, 0.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  scorer.add("a", bytes_of({0.2f, 9.0f}));
  scorer.add("b", bytes_of({0.9f}));
  scorer.add("a", bytes_of({0.7f}));
  scorer.add("c", bytes_of({nan}));  // a first face sets the score, even not-a-number
  scorer.add("a", bytes_of({0.5f}));
  // Does not replace the not-a-number score, since no number compares greater than it. That is why
  // the third result is still not-a-number.
  scorer.add("c", bytes_of({0.99f}));
  scorer.add("d", {});  // an empty embedding scores 0
  auto got = scorer.finish();
  // Seven faces fold into four photos. Photo "a" got 0.2, 0.7 and 0.5, in that order, so neither
  // the first nor the last face may win, but the highest.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].photo_id, "a");
  EXPECT_EQ(got[0].score, 0.7f);
  EXPECT_EQ(got[1].score, 0.9f);
  EXPECT_TRUE(std::isnan(got[2].score));
  EXPECT_EQ(got[3].score, 0.0f);
}

TEST(SearchScoring, RankingKeepsThresholdTiesAndTheSixtyBest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The threshold itself is kept (0.35) and anything below it dropped (0.3499); not-a-number is
  // dropped as well. Both 0.8 scores must stay in the order they came in.
  auto kept = guest::rank_matches({{"low", 0.3499f}, {"eq", 0.35f}, {"nan", nan}, {"t1", 0.8f}, {"top", 0.9f}, {"t2", 0.8f}},
                                  0.35f);
  std::vector<std::string> ids;
  for (const auto& m : kept) ids.push_back(m.photo_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "t1", "t2", "eq"}));

  std::vector<Match> many;
  // Scores rise from 0.4 for p0 to 0.46 for p60, all over the threshold. The best comes last, so
  // cutting to sixty before sorting would lose p60; cutting afterwards loses p0.
  for (int i = 0; i < 61; ++i) many.push_back({"p" + std::to_string(i), 0.4f + i * 0.001f});
  auto sixty = guest::rank_matches(many, 0.35f);
  ASSERT_EQ(sixty.size(), 60u);
  EXPECT_EQ(sixty.front().photo_id, "p60");
  EXPECT_EQ(sixty.back().photo_id, "p1");
}

TEST(SearchScoring, ReplyRoundsInFloatsAndKeepsMemberOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  // Scores are rounded to thousandths as floats and then printed as doubles, hence the long tails:
  // 0.51249 becomes the float nearest 0.512, written 0.5120000243186951. The half in 0.0005 goes
  // up to 0.001, and infinity, which JSON cannot write, becomes null. The given message is left
  // out because there are results.
  EXPECT_EQ(guest::search_reply({{"a", 0.51249f}, {"b", 1.0f}, {"c", 0.0005f}, {"d", inf}}, "unused"),
            R"({"count":4,"message":"","results":[{"photo_id":"a","score":0.5120000243186951},)"
            R"({"photo_id":"b","score":1.0},{"photo_id":"c","score":0.0010000000474974513},)"
            R"({"photo_id":"d","score":null}]})");
  EXPECT_EQ(guest::search_reply({}, "none"), R"({"count":0,"message":"none","results":[]})");
  // Halves go away from zero on the negative side too: -1.5 thousandths becomes -2, where adding a
  // half and taking the floor would give -1.
  EXPECT_EQ(guest::round_score(-0.0015f), -0.002f);
}

// ---- the route with the test face models

fs::path data_with_models(const fs::path& dir) {
  // Builds the models directory a server looks in. It returns the data directory so that the call
  // can stand among the server's options, which puts the files in place before the server starts.
  fs::create_directories(dir / "models");
  fs::copy_file(ft::test_models_dir() / faces::kDetModelFile, dir / "models" / faces::kDetModelFile);
  fs::copy_file(ft::test_models_dir() / faces::kRecModelFile, dir / "models" / faces::kRecModelFile);
  return dir;
}

// A 640 x 640 picture with the given persons drawn at (stride, col, row).
std::string picture_of(const std::vector<std::tuple<int, int, int, int>>& faces_at, uint32_t seed) {
  auto img = ft::background_image(640, 640, seed);
  for (const auto& [who, stride, col, row] : faces_at) ft::draw_face_at(img, stride, col, row, ft::person(who));
  auto jpeg = jpeg_of(img, 92);
  return std::string(jpeg.begin(), jpeg.end());
}

// One server with loaded models serves all tests of this suite, as starting it means loading them.
// The tests keep apart by each inserting an event of their own.
class SearchRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    srv_ = new TestServer(TestServerOptions{data_with_models(dir_->path() / "data"), std::nullopt, std::nullopt});
    // The slot gets a value once loading has ended, well or badly: a server without models fills
    // it too. So readiness is asserted separately, after the wait.
    ASSERT_TRUE(wait_until([] {
      auto slot = srv_->state()->face.get();
      return slot.has_value();
    }));
    ASSERT_TRUE(srv_->state()->face.get()->is_ready());
  }
  static void TearDownTestSuite() {
    // The server goes first, because its data and models lie in the temporary directory.
    delete srv_;
    delete dir_;
  }

  TestServer& srv() { return *srv_; }
  // Takes the multipart by value, so finishing it here leaves the caller's copy usable for another
  // search.
  Reply search(const TestEvent& ev, Multipart mp, Headers extra = {}) {
    std::string body = mp.finish();
    extra.push_back({"content-type", mp.content_type()});
    return srv().request("POST", "/api/g/test-" + ev.id + "/faces/search", body, extra);
  }
  static inline TempDir* dir_ = nullptr;
  static inline TestServer* srv_ = nullptr;
};

TEST_F(SearchRoute, FindsExactlyThePhotosOfTheSelfiesPerson) {
  auto token = admin_token(srv());
  auto ev = insert_event(srv());
  // Person 0 alone, large; person 0 small beside person 2; person 1; person 2; nobody.
  std::vector<std::pair<std::string, std::string>> photos = {
      {"p0.jpg", picture_of({{0, 32, 10, 10}}, 1)},
      {"p0_p2.jpg", picture_of({{0, 16, 10, 10}, {2, 32, 14, 14}}, 2)},
      {"p1.jpg", picture_of({{1, 32, 9, 9}}, 3)},
      {"p2.jpg", picture_of({{2, 16, 20, 20}}, 4)},
      {"nobody.jpg", picture_of({}, 5)},
  };
  std::map<std::string, std::string> id_of;
  for (const auto& [name, content] : photos) {
    Multipart mp;
    mp.file("file", name, content, "image/jpeg");
    std::string body = mp.finish();
    auto r = srv().request("POST", "/api/events/" + ev.id + "/photos", body,
                           {{"authorization", "Bearer " + token}, {"content-type", mp.content_type()}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(wait_until(
      [&] {
        // Both states must be reached, as a photo whose faces are still being worked on cannot be
        // found by a selfie. The picture without a face has to reach 'done' as well, or the count
        // never gets to 5.
        return sql_int(srv(), "SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status='ready' AND face_status='done'",
                       {ev.id}) == 5;
      },
      std::chrono::seconds(60)));
  // Ids are given by the server, so they are looked up by file name for the comparisons below.
  for (const auto& row : sql_query(srv(), "SELECT filename, id FROM photos WHERE event_id=?1", {ev.id}))
    id_of[*row.text(size_t(0))] = *row.text(size_t(1));

  auto ids_of = [](const Reply& r) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(r.body);
    for (const auto& m : j["results"]) out.push_back(m["photo_id"]);
    return out;
  };
  auto scores_of = [](const Reply& r) {
    std::vector<double> out;
    auto j = nlohmann::json::parse(r.body);
    for (const auto& m : j["results"]) out.push_back(m["score"]);
    return out;
  };

  Multipart s0;
  // The same person as in p0.jpg, but at another place and on another background, so the match has
  // to come from the face and not from equal pictures.
  s0.file("selfie", "me.jpg", picture_of({{0, 32, 8, 12}}, 9));
  auto r0 = search(ev, s0);
  ASSERT_EQ(r0.status, 200) << r0.body;
  auto got0 = ids_of(r0);
  std::set<std::string> set0(got0.begin(), got0.end());
  EXPECT_EQ(set0, (std::set<std::string>{id_of["p0.jpg"], id_of["p0_p2.jpg"]}));
  auto sc0 = scores_of(r0);
  // Read backwards the scores must rise, which means best first with ties allowed. The set above
  // says nothing about order.
  EXPECT_TRUE(std::is_sorted(sc0.rbegin(), sc0.rend()));
  EXPECT_EQ(nlohmann::json::parse(r0.body)["message"], "");

  // Two faces in the selfie: only the larger one (person 2) is searched for.
  Multipart s2;
  // Person 1 is drawn at half the stride and does have a photo, p1.jpg, which would turn up if the
  // smaller face were searched for too. The bytes are JPEG despite the .png name.
  s2.file("image", "two.png", picture_of({{2, 32, 6, 6}, {1, 16, 30, 30}}, 10));
  auto got2 = ids_of(search(ev, s2));
  EXPECT_EQ(std::set<std::string>(got2.begin(), got2.end()),
            (std::set<std::string>{id_of["p0_p2.jpg"], id_of["p2.jpg"]}));

  // A person in no photo: the no-match message.
  Multipart s5;
  s5.file("file", "x.jpg", picture_of({{5, 32, 10, 10}}, 11));
  auto r5 = search(ev, s5);
  EXPECT_EQ(r5.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r5.body)["message"], guest::kNoMatchMessage);

  // Photos that are no longer ready are never matched.
  sql_exec(srv(), "UPDATE photos SET status='processing' WHERE id=?1", {id_of["p0.jpg"]});
  // The update changes nothing but the photo's status, so the search must look at the status as it
  // is now, not at what was true when the faces were found.
  EXPECT_EQ(ids_of(search(ev, s0)), std::vector<std::string>{id_of["p0_p2.jpg"]});
}

TEST_F(SearchRoute, SelfiePartsAndTheirRefusals) {
  auto ev = insert_event(srv());
  std::string face = picture_of({{3, 32, 10, 10}}, 12);
  // Zeros after the end of the JPEG leave the picture readable, so this reaches the size limit
  // exactly and still shows a face. The picture must be smaller than the limit, or the subtraction
  // would wrap round.
  std::string padded = face + std::string(guest::kMaxSelfieBytes - face.size(), '\0');
  struct Case {
    std::string what;
    std::function<void(Multipart&)> build;
    int status;
    std::string message;  // error, or the reply's message for 200
  };
  // The event has no photos, so a selfie with a face ends in the no-match message and one without
  // a face in the no-face message. The two messages show how far a request got.
  std::vector<Case> cases = {
      {"no qualifying part", [](Multipart& m) { m.field("caption", "hi"); }, 400, "กรุณาแนบรูปเซลฟี่"},
      {"empty body", [](Multipart&) {}, 400, "กรุณาแนบรูปเซลฟี่"},
      {"not an image", [](Multipart& m) { m.file("file", "a.jpg", "hello, not an image"); }, 500, "internal server error"},
      {"empty selfie", [](Multipart& m) { m.file("file", "a.jpg", ""); }, 500, "internal server error"},
      {"no face", [](Multipart& m) { m.file("selfie", "a.jpg", picture_of({}, 13)); }, 200, guest::kNoFaceMessage},
      {"text field, then a named file part",
       [&](Multipart& m) {
         // The part name "photo" is not one of those used elsewhere here (file, selfie, image); it
         // qualifies through its file name, which the text field lacks.
         m.field("note", "hello");
         m.file("photo", "me.jpg", picture_of({}, 14));
       },
       200, guest::kNoFaceMessage},
      {"two qualifying parts: the first counts",
       [&](Multipart& m) {
         // The second part would give a 500 if it were read, as the case "not an image" shows.
         m.file("file", "a.jpg", picture_of({}, 15));
         m.file("file", "b.jpg", "not an image");
       },
       200, guest::kNoFaceMessage},
      {"exactly 30 MiB", [&](Multipart& m) { m.file("file", "big.jpg", padded); }, 200, guest::kNoMatchMessage},
      {"one byte more", [&](Multipart& m) { m.file("file", "big.jpg", padded + "x"); }, 400, "รูปใหญ่เกินไป (สูงสุด 30MB)"},
  };
  for (const auto& c : cases) {
    Multipart mp;
    c.build(mp);
    auto r = search(ev, mp);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // Replies with 200 carry their text under "message", refusals under "error".
    EXPECT_EQ(j.value(c.status == 200 ? "message" : "error", ""), c.message) << c.what;
  }
  auto plain = srv().request("POST", "/api/g/test-" + ev.id + "/faces/search", "x", {{"content-type", "text/plain"}});
  EXPECT_EQ(plain.status, 400);
}

TEST_F(SearchRoute, FaceSearchOffAnswers400) {
  auto ev = insert_event(srv());
  sql_exec(srv(), "UPDATE events SET face_enabled=0 WHERE id=?1", {ev.id});
  Multipart mp;
  // Not an image: with face search on this would answer 500, so the 400 shows the switch is
  // checked before the photo is decoded.
  mp.file("file", "a.jpg", "x");
  auto r = search(ev, mp);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_json(r)["error"], "งานนี้ปิดการใช้งานค้นหาด้วยใบหน้า");
  auto info = body_json(srv().get("/api/g/test-" + ev.id + "/info"));
  EXPECT_EQ(info["face_enabled"], false);
  // Switching back must show in the very next info reply, so the flag may not be remembered from
  // the request before.
  sql_exec(srv(), "UPDATE events SET face_enabled=1 WHERE id=?1", {ev.id});
  EXPECT_EQ(body_json(srv().get("/api/g/test-" + ev.id + "/info"))["face_enabled"], true);
}

TEST_F(SearchRoute, SelfiesWaitTheirTurnAddressByAddressInABoundedQueue) {
  // The test holds every place of the search queue, so the selfies below wait: as many of one
  // address as its bound allows. One more of that address is refused before its photo is read;
  // the gallery still answers; a selfie from another address is served in the first round once
  // the places are free, not after the crowd.
  auto ev = insert_event(srv());
  auto& gate = srv().state()->guards.selfies;
  std::vector<zelvora::rt::FairGate::Pass> held;
  // Each place is taken under a client name of its own, since one client may hold just a few. The
  // loop stops at the number of places, so no enter has to wait.
  for (size_t i = 0; i < gate.limits().places; ++i) held.push_back(run_sync(gate.enter("test" + std::to_string(i))));
  Multipart mp;
  mp.file("selfie", "me.jpg", picture_of({{0, 32, 10, 10}}, 21), "image/jpeg");
  const std::string body = mp.finish();
  const std::string path = "/api/g/test-" + ev.id + "/faces/search";
  auto search_from = [&](const std::string& from) {
    // Each call opens its own connection from the given loopback address, which is what the gate
    // tells clients apart by.
    ClientConn c(srv().port(), std::chrono::seconds(60), 0, from);
    return c.request("POST", path, body, {{"content-type", mp.content_type()}});
  };

  const size_t crowd = gate.limits().waiting_per_client;
  std::atomic<int> done{0};
  // One slot for each thread, sized before the threads start, so they write without a lock.
  std::vector<int> statuses(crowd, 0);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < crowd; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = search_from("127.0.5.1").status;
      ++done;
    });
  }
  // The whole crowd must be queued before the next request; otherwise that one could take a free
  // waiting place and hang instead of being refused.
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == crowd; })) << gate.waiting();

  auto refused = search_from("127.0.5.1");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(body_json(refused)["error"], guest::kSelfiesCrowded);
  EXPECT_EQ(refused.header("retry-after"), "2");
  EXPECT_EQ(srv().get("/api/g/test-" + ev.id + "/info").status, 200);
  // Nobody of the crowd was served meanwhile, so the refusal came from a full queue and the info
  // reply needed no place in it.
  EXPECT_EQ(done.load(), 0);

  int guest_status = 0, done_before_guest = -1;
  std::thread guest([&] {
    guest_status = search_from("127.0.5.2").status;
    done_before_guest = done.load();
  });
  // The guest must be waiting behind the crowd before places come free, or its early turn would
  // prove nothing. That it can queue at all shows the crowd's bound is per address.
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == crowd + 1; }));
  // Destroying the passes gives all the places back, and the waiting selfies start.
  held.clear();
  guest.join();
  for (auto& t : clients) t.join();
  EXPECT_EQ(guest_status, 200);
  // Waiting costs the crowd nothing but time: all of them are answered in the end.
  EXPECT_EQ(statuses, std::vector<int>(crowd, 200));
  // The places went to the crowd's first two (as many as one address may hold) and the guest's.
  EXPECT_LE(done_before_guest, 2);
}

TEST(SearchWithoutModels, AnswersUnavailable) {
  TestServer srv;
  // The slot is filled even when there are no models; waiting for it makes the 503 below the
  // settled answer and not one given during startup.
  ASSERT_TRUE(wait_until([&] { return srv.state()->face.get().has_value(); }));
  auto ev = insert_event(srv);
  Multipart mp;
  // Not an image either, so the missing models must be noticed before the selfie is decoded.
  mp.file("file", "a.jpg", "x");
  std::string body = mp.finish();
  auto r = srv.request("POST", "/api/g/test-" + ev.id + "/faces/search", body, {{"content-type", mp.content_type()}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_json(r)["error"], "ระบบค้นหาใบหน้าไม่พร้อมใช้งาน (เซิร์ฟเวอร์ยังไม่ได้ติดตั้งโมเดล)");
  // Like every 503, it tells when to try again.
  EXPECT_EQ(r.header("retry-after"), "5");
}

}  // namespace
