// The processing workers: the copies and the status of a photo, failures and their stored reasons,
// the exclusive claims, the restart recovery and the face step with the generated test models.
#include "server/pipeline/worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "server/faces/engine.hpp"
#include "server/core/face_slot.hpp"
#include "server/image/image.hpp"
#include "server/photos/content.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::pipeline {

using image::Image;
using image::decode_image;
using image::kDecodeErrorText;
namespace {

namespace fs = std::filesystem;
namespace ft = faces::testing;
using testing::Bytes;
using testing::DiagCapture;
using testing::LocalState;
using testing::run_sync;
using testing::wait_until;

Image decode_file(const fs::path& p) {
  auto img = decode_image(testing::read_file(p));
  EXPECT_TRUE(img.ok()) << p;
  return img.ok() ? std::move(*img) : Image();
}

std::string status_of(LocalState& ls, const std::string& id) {
  return ls.text("SELECT status || '/' || face_status FROM photos WHERE id=?1", {id});
}

std::shared_ptr<faces::FaceEngine> test_engine() {
  static std::shared_ptr<faces::FaceEngine> engine = [] {
    auto e = faces::FaceEngine::load(ft::test_models_dir());
    if (!e || !*e) throw std::runtime_error("test models did not load");
    return **e;
  }();
  return engine;
}

TEST(ProcessPhoto, PortraitJpegGetsUprightCopiesSizeAndDate) {
  LocalState ls;
  const std::string ev = ls.add_event();
  // Stored 800 x 600, to be turned 90 degrees (orientation 6).
  const std::string id = ls.add_original(
      ev, testing::jpeg_file(800, 600, 3, testing::ExifSpec{6, "  2024:06:01 14:30:00 "}));
  DiagCapture diag;
  auto r = run_sync(process_photo(ls.state(), id));
  ASSERT_TRUE(r.ok()) << r.error().full();

  auto row = ls.query("SELECT status, face_status, width, height, taken_at, error, orig_hash FROM photos WHERE id=?1", {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0].text(0), "ready");
  EXPECT_EQ(*row[0].text(1), "queued");  // the face engine is still loading: faces wait
  EXPECT_EQ(*row[0].i64(2), 600);
  EXPECT_EQ(*row[0].i64(3), 800);
  EXPECT_EQ(**row[0].opt_i64(4), 1717252200000);  // 2024-06-01 14:30:00 UTC
  EXPECT_EQ(*row[0].text(5), "");
  const std::string hash = *row[0].text(6);
  Image thumb = decode_file(ls.config().thumb_path(hash));
  Image web = decode_file(ls.config().web_path(hash));
  EXPECT_EQ(thumb.width, 360u);
  EXPECT_EQ(thumb.height, 480u);
  EXPECT_EQ(web.width, 1536u);
  EXPECT_EQ(web.height, 2048u);
  EXPECT_EQ(diag.matching("ready: photo " + id + " (600x800)").size(), 1u);
  // Nothing but the two copies in their folders: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ls.dir() / "web"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(ls.dir() / "thumbs"), {}), 1);

  // Processing again (the row is no longer queued) changes nothing and succeeds.
  EXPECT_TRUE(run_sync(process_photo(ls.state(), id)).ok());
  EXPECT_EQ(diag.matching("ready: photo " + id).size(), 1u);
  EXPECT_EQ(run_sync(process_photo(ls.state(), "no-such-id")).error().full(), "photo no-such-id not found");
}

TEST(ProcessPhoto, PngAndWebpWithoutDateKeepTakenAt) {
  LocalState ls;
  const std::string ev = ls.add_event();
  const std::string png = ls.add_original(ev, testing::png_file(300, 200, 1), "png");
  const std::string webp = ls.add_original(ev, testing::webp_file(200, 300, 2), "webp");
  ls.exec("UPDATE photos SET taken_at=42 WHERE id=?1", {png});
  ASSERT_TRUE(run_sync(process_photo(ls.state(), png)).ok());
  ASSERT_TRUE(run_sync(process_photo(ls.state(), webp)).ok());
  EXPECT_EQ(ls.count("SELECT taken_at FROM photos WHERE id=?1", {png}), 42);
  EXPECT_EQ(ls.count("SELECT taken_at IS NULL FROM photos WHERE id=?1", {webp}), 1);
  EXPECT_EQ(ls.count("SELECT width * 10000 + height FROM photos WHERE id=?1", {png}), 300 * 10000 + 200);
  EXPECT_EQ(ls.count("SELECT width * 10000 + height FROM photos WHERE id=?1", {webp}), 200 * 10000 + 300);
}

// Bad originals go through the real workers, which record the failure.
TEST(Workers, BadOriginalsFailWithTheirReason) {
  LocalState ls;
  const std::string ev = ls.add_event();
  Bytes truncated = testing::jpeg_file(64, 64, 1);
  truncated.resize(truncated.size() / 2);
  Bytes wide = testing::jpeg_file(16, 16, 2);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string ext;
    std::string prefix;
  } cases[] = {
      {"garbage", Bytes(100, 0x5A), "jpg", std::string(kDecodeErrorText) + ": "},
      {"truncated jpeg", truncated, "jpg", std::string(kDecodeErrorText) + ": "},
      {"zero bytes", Bytes(), "jpg", std::string(kDecodeErrorText) + ": "},
      {"60000 x 60000 header", testing::png_header_only(60000, 60000), "jpg", std::string(kDecodeErrorText) + ": "},
      {"HEIC named .jpg", testing::heic_like(), "jpg", std::string(kDecodeErrorText) + ": "},
      {"PNG named .jpg", testing::png_file(30, 20, 4), "jpg", ""},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) ids.push_back(ls.add_original(ev, c.bytes, c.ext));
  // An original that is not in the store at all.
  const std::string missing = ls.add_photo(ev, std::string(64, 'f'));

  start(ls.state());
  auto settled = [&](const std::string& id) {
    std::string s = status_of(ls, id);
    return s.rfind("ready/", 0) == 0 || s.rfind("failed/", 0) == 0;
  };
  ASSERT_TRUE(wait_until([&] {
    for (auto& id : ids)
      if (!settled(id)) return false;
    return settled(missing);
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const std::string error = ls.text("SELECT error FROM photos WHERE id=?1", {ids[i]});
    if (c.prefix.empty()) {
      EXPECT_EQ(status_of(ls, ids[i]), "ready/queued") << c.what;
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_EQ(status_of(ls, ids[i]), "failed/queued") << c.what;
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.what << ": " << error;
      EXPECT_GT(error.size(), c.prefix.size()) << c.what << ": the decoder's reason follows";
    }
  }
  EXPECT_EQ(status_of(ls, missing), "failed/queued");
  EXPECT_EQ(ls.text("SELECT error FROM photos WHERE id=?1", {missing}),
            "reading original " + ls.config().orig_path(std::string(64, 'f'), "jpg").string() +
                ": No such file or directory");
}

TEST(Workers, LongErrorIsCutAtFourHundredCharacters) {
  // A hash with Thai letters makes a long "reading original <path>: …" error.
  LocalState ls;
  std::string hash = "ab";
  for (int i = 0; i < 400; ++i) hash += "ก";
  const std::string ev = ls.add_event();
  const std::string id = ls.add_photo(ev, hash);
  DiagCapture diag;
  start(ls.state());
  ASSERT_TRUE(wait_until([&] { return status_of(ls, id) == "failed/queued"; }));
  // The event carries the whole text.
  auto events = diag.matching("photo " + id + " failed: ");
  ASSERT_EQ(events.size(), 1u);
  const std::string full = events[0].substr(("photo " + id + " failed: ").size());
  EXPECT_EQ(full.rfind("reading original " + ls.config().orig_path(hash, "jpg").string() + ": ", 0), 0u) << full;
  ASSERT_GT(util::char_count(full), 400u);
  const std::string stored = ls.text("SELECT error FROM photos WHERE id=?1", {id});
  EXPECT_EQ(util::char_count(stored), 400u);
  EXPECT_TRUE(util::is_valid_utf8(stored));
  EXPECT_EQ(stored, util::first_chars(full, 400));
}

TEST(ProcessPhoto, TwoWorkersOnOnePhotoProcessItOnce) {
  LocalState ls;
  const std::string ev = ls.add_event();
  const std::string id = ls.add_original(ev, testing::jpeg_file(600, 400, 7));
  DiagCapture diag;
  auto a = boost::asio::co_spawn(zelvora::rt::io(), process_photo(ls.state(), id), boost::asio::use_future);
  auto b = boost::asio::co_spawn(zelvora::rt::io(), process_photo(ls.state(), id), boost::asio::use_future);
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(status_of(ls, id), "ready/queued");
  EXPECT_EQ(diag.matching("ready: photo " + id).size(), 1u);
}

TEST(ProcessPhoto, APhotoDeletedWhileItIsProcessedLeavesNoFilesBehind) {
  // The deletion lands after the worker has read the original and before its copies exist: it
  // commits right after the claim, noting the content as freed, and its removal runs only after the
  // worker, so that the worker must remove the copies it writes for nobody.
  std::string id;
  std::optional<fs::path> db_file;
  testing::SqlHook hook(testing::SqlHook::When::End, "SET status='processing'", [&] {
    auto c = db::Conn::open(*db_file);
    if (!c) return;
    (void)(*c)->exec("INSERT INTO store_removals(hash, ext) SELECT orig_hash, ext FROM photos WHERE id = ?1", {id});
    (void)(*c)->exec("DELETE FROM photos WHERE id = ?1", {id});
  });
  LocalState ls;
  db_file = ls.config().db_path();
  const Bytes original = testing::jpeg_file(64, 48, 3);
  id = ls.add_original(ls.add_event(), original);
  const std::string hash = testing::blake3_of(original);

  auto r = run_sync(process_photo(ls.state(), id));
  EXPECT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(hook.fired());
  EXPECT_FALSE(fs::exists(ls.config().web_path(hash)));
  EXPECT_FALSE(fs::exists(ls.config().thumb_path(hash)));
  ASSERT_TRUE(photos::remove_freed_now(*ls.state()->pool, ls.config()).ok());
  EXPECT_FALSE(fs::exists(ls.config().orig_path(hash, "jpg")));  // no photo names it any more
}

TEST(Workers, AFailureThatCannotBeRecordedAtOnceIsRecordedLater) {
  // The statement that marks the photo failed meets a database that stays locked beyond the busy
  // time-out; the photo must not stay `processing`.
  std::optional<fs::path> db_file;
  std::unique_ptr<db::Conn> locker;
  testing::SqlHook hook(testing::SqlHook::When::Start, "SET status='failed'", [&] {
    auto c = db::Conn::open(*db_file);
    if (c && (*c)->exec("BEGIN IMMEDIATE")) locker = std::move(*c);
  });
  LocalState ls;
  db_file = ls.config().db_path();
  const std::string id = ls.add_photo(ls.add_event(), std::string(64, 'e'));  // its original is missing
  DiagCapture diag;
  start(ls.state());
  ASSERT_TRUE(wait_until([&] { return !diag.matching("could not record that photo " + id + " failed").empty(); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->exec("ROLLBACK").ok());
  EXPECT_TRUE(wait_until([&] { return status_of(ls, id) == "failed/queued"; }, std::chrono::seconds(60)))
      << status_of(ls, id);
}

TEST(ProcessPhoto, ABusyDatabaseIsWaitedOutNeverAFailure) {
  // Another connection holds the write lock past the busy timeout (a long deletion, say) just as a
  // step of the worker writes, and lets go only when that step is tried a second time: the step
  // must wait and try again, and the photo end as if nothing had happened.
  struct Case {
    const char* step;
    const char* needle;  // the step's statement
    bool face_enabled;
    std::string ends;
  } cases[] = {
      {"claim", "SET status='processing'", true, "ready/done"},
      {"record ready", "SET status='ready'", true, "ready/done"},
      {"record faces off", "SET face_status='disabled'", false, "ready/disabled"},
      {"face claim", "SET face_status='processing'", true, "ready/done"},
      {"faces stored", "BEGIN IMMEDIATE", true, "ready/done"},
  };
  constexpr auto kBusyTimeout = std::chrono::milliseconds(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::optional<fs::path> db_file;
    std::unique_ptr<db::Conn> locker;
    testing::SqlHook take(testing::SqlHook::When::Start, c.needle, [&] {
      auto conn = db::Conn::open(*db_file, kBusyTimeout);
      // EXCLUSIVE: the same write lock as IMMEDIATE, without setting off a hook waiting for that.
      if (conn && (*conn)->exec("BEGIN EXCLUSIVE")) locker = std::move(*conn);
    });
    testing::SqlHook release(testing::SqlHook::When::Start, c.needle, [&] {
      if (locker) (void)locker->exec("ROLLBACK");
    });
    db::Pool::Options options;
    options.busy_timeout = kBusyTimeout;
    LocalState ls(options);
    db_file = ls.config().db_path();
    ls.state()->face.set(FaceSlot::ready(test_engine()));
    const std::string id = ls.add_original(ls.add_event(c.face_enabled), testing::jpeg_file(300, 200, 9));
    DiagCapture diag;

    auto r = run_sync(process_photo(ls.state(), id));
    ASSERT_TRUE(take.fired());
    EXPECT_TRUE(locker) << "the lock was not taken";
    EXPECT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(release.fired()) << "the step was not tried again";
    EXPECT_EQ(status_of(ls, id), c.ends);
    EXPECT_EQ(ls.text("SELECT error FROM photos WHERE id=?1", {id}), "");
    EXPECT_EQ(diag.matching("waits for the database").size(), 1u);
    if (!release.fired() && locker) (void)locker->exec("ROLLBACK");
  }
}

TEST(Recovery, RequeuesInterruptedWorkAndParksFacesOfEventsWithSearchOff) {
  LocalState ls;
  const std::string on = ls.add_event(true), off = ls.add_event(false);
  const std::string interrupted = ls.add_photo(on, "h1", "jpg", "processing", "queued");
  const std::string faces_cut = ls.add_photo(on, "h2", "jpg", "ready", "processing");
  const std::string parked = ls.add_photo(off, "h3", "jpg", "ready", "queued");
  const std::string untouched = ls.add_photo(off, "h4", "jpg", "failed", "queued");
  DiagCapture diag;
  run_sync(requeue_interrupted(ls.state()));
  EXPECT_EQ(status_of(ls, interrupted), "queued/queued");
  EXPECT_EQ(status_of(ls, faces_cut), "ready/queued");
  EXPECT_EQ(status_of(ls, parked), "ready/disabled");
  EXPECT_EQ(status_of(ls, untouched), "failed/queued");
  EXPECT_EQ(diag.matching("re-queued 1 interrupted photos").size(), 1u);
  EXPECT_TRUE(run_sync(ls.state()->wake.wait_for(std::chrono::milliseconds(0))));
}

// ---- the face step ----

// A 2048 x 2048 original (so the web copy has the same geometry) with faces of the test persons.
Bytes faces_photo(const std::vector<std::tuple<int, int, int>>& at /* stride, col, row */) {
  Image img = ft::background_image(2048, 2048);
  int who = 0;
  for (auto [stride, col, row] : at) ft::draw_face_at(img, stride, col, row, ft::person(who++ % ft::kPersonCount));
  return testing::jpeg_of(img, 95);
}

TEST(FaceStep, IndexesFacesOfTheFreshCopyOrDisablesThem) {
  LocalState ls;
  ls.state()->face.set(FaceSlot::ready(test_engine()));
  const std::string on = ls.add_event(true), off = ls.add_event(false);
  const std::vector<std::tuple<int, int, int>> at = {{32, 5, 5}, {16, 14, 4}};
  const std::string with_faces = ls.add_original(on, faces_photo(at));
  const std::string none = ls.add_original(on, testing::jpeg_file(300, 200, 9));
  const std::string switched_off = ls.add_original(off, faces_photo(at));
  DiagCapture diag;
  for (auto& id : {with_faces, none, switched_off}) {
    auto r = run_sync(process_photo(ls.state(), id));
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  EXPECT_EQ(status_of(ls, with_faces), "ready/done");
  EXPECT_EQ(status_of(ls, none), "ready/done");
  EXPECT_EQ(status_of(ls, switched_off), "ready/disabled");
  EXPECT_EQ(diag.matching("face index: photo " + with_faces + " \u2192 2 faces").size(), 1u);
  EXPECT_EQ(diag.matching("face index: photo " + none + " \u2192 0 faces").size(), 1u);
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM faces WHERE photo_id IN (?1, ?2)", {none, switched_off}), 0);

  // Largest box first in the detector's order; boxes in web-copy pixels; embeddings in byte form.
  auto rows = ls.query("SELECT x1, y1, x2, y2, score, length(embedding) FROM faces WHERE photo_id=?1 ORDER BY rowid",
                       {with_faces});
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto [stride, col, row] = at[i];
    faces::Detection want = ft::expected_detection(2048, 2048, stride, col, row);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(*rows[i].real(size_t(k)), want[10 + k], 4.0) << i << "/" << k;
    EXPECT_GE(*rows[i].real(4), kFaceScoreThreshold);
    EXPECT_GT(*rows[i].i64(5), 0);
    EXPECT_EQ(*rows[i].i64(5) % 4, 0);
  }
}

TEST(FaceStep, AFaceStepThatEndsAfterFaceSearchWasSwitchedOffWritesNothing) {
  // The event editor switches face search off while the detector runs on the photo.
  std::string ev;
  std::optional<fs::path> db_file;
  testing::SqlHook hook(testing::SqlHook::When::End, "SET face_status='processing'", [&] {
    auto c = db::Conn::open(*db_file);
    if (!c) return;
    (void)(*c)->exec("UPDATE events SET face_enabled=0 WHERE id=?1", {ev});
    (void)(*c)->exec("DELETE FROM faces WHERE photo_id IN (SELECT id FROM photos WHERE event_id=?1)", {ev});
    (void)(*c)->exec("UPDATE photos SET face_status='disabled' WHERE event_id=?1 AND face_status NOT IN ('disabled')",
                     {ev});
  });
  LocalState ls;
  db_file = ls.config().db_path();
  ls.state()->face.set(FaceSlot::ready(test_engine()));
  ev = ls.add_event(true);
  const std::string id = ls.add_original(ev, faces_photo({{32, 5, 5}}));
  auto r = run_sync(process_photo(ls.state(), id));
  EXPECT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(hook.fired());
  EXPECT_EQ(status_of(ls, id), "ready/disabled");
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM faces WHERE photo_id=?1", {id}), 0);
}

TEST(FaceStep, PhotosWaitForTheEngineThenTheWorkersIndexThemFromTheWebCopy) {
  LocalState ls;
  const std::string ev = ls.add_event(true);
  const std::string id = ls.add_original(ev, faces_photo({{32, 8, 8}}));
  start(ls.state());
  ASSERT_TRUE(wait_until([&] { return status_of(ls, id) == "ready/queued"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_of(ls, id), "ready/queued");  // no engine yet: the faces wait

  ls.state()->face.set(FaceSlot::ready(test_engine()));
  ls.state()->wake.notify_one();
  ASSERT_TRUE(wait_until([&] { return status_of(ls, id) == "ready/done"; }));
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM faces WHERE photo_id=?1", {id}), 1);
}

TEST(FaceStep, WaitsUntilThePhotoIsReady) {
  // A worker that finds a photo another worker is still processing (or one that failed) must not
  // take its faces: the web copy they are read from is not there yet (or ever).
  LocalState ls;
  ls.state()->face.set(FaceSlot::ready(test_engine()));
  const std::string on = ls.add_event(true), off = ls.add_event(false);
  for (const auto& [event, status] : std::vector<std::pair<std::string, std::string>>{
           {on, "processing"}, {on, "failed"}, {off, "processing"}}) {
    const std::string id = ls.add_photo(event, util::random_suffix(64), "jpg", status, "queued");
    auto r = run_sync(process_photo(ls.state(), id));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(status_of(ls, id), status + "/queued") << (event == on ? "search on" : "search off");
  }
}

TEST(FaceStep, FailedIndexingKeepsTheOldFacesAndMarksFailed) {
  LocalState ls;
  ls.state()->face.set(FaceSlot::ready(test_engine()));
  const std::string ev = ls.add_event(true);
  // Ready, faces due, but its web copy is not there to read back.
  const std::string id = ls.add_photo(ev, std::string(64, 'c'), "jpg", "ready", "queued");
  ls.exec("INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES ('old', ?1, 1, 2, 3, 4, 0.9, x'00')",
          {id});
  auto r = run_sync(process_photo(ls.state(), id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "No such file or directory");
  EXPECT_EQ(status_of(ls, id), "ready/failed");
  EXPECT_EQ(ls.text("SELECT id FROM faces WHERE photo_id=?1", {id}), "old");
}

TEST(FaceStep, AtMostTwentyFourFacesTheLargestFirst) {
  LocalState ls;
  ls.state()->face.set(FaceSlot::ready(test_engine()));
  const std::string ev = ls.add_event(true);
  // Two large faces (stride 32) and 26 small ones (stride 8), spaced as the detector needs.
  std::vector<std::tuple<int, int, int>> at = {{32, 3, 3}, {32, 3, 8}};
  for (int r = 0; r < 13 && at.size() < 28; ++r)
    for (int c = 0; c < 2 && at.size() < 28; ++c) at.push_back({8, 40 + c * 12, 4 + r * 6});
  const std::string id = ls.add_original(ev, faces_photo(at));
  auto res = run_sync(process_photo(ls.state(), id));
  ASSERT_TRUE(res.ok()) << res.error().full();
  auto areas = ls.query("SELECT (x2 - x1) * (y2 - y1) FROM faces WHERE photo_id=?1 ORDER BY rowid", {id});
  ASSERT_EQ(areas.size(), 24u);
  EXPECT_GT(*areas[0].real(size_t(0)), 4 * *areas[2].real(size_t(0)));
  EXPECT_GT(*areas[1].real(size_t(0)), 4 * *areas[2].real(size_t(0)));
}

}  // namespace
}  // namespace zelvora_server::pipeline
