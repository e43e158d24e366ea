// Removing the files of content that no photo uses any more, as both deletions do it (a photo, an
// event with its photos): one write transaction that deletes the rows and counts the remaining
// users, with the files gone only once it has committed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/photos/content.hpp"
#include "server/util/crypto.hpp"
#include "server/util/files.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;

namespace {

struct Deletion {
  const char* name;
  // The route that deletes the photo (or its event).
  std::string (*target)(const TestEvent& event, const TestPhoto& photo);
};

const Deletion kDeletions[] = {
    {"photo", [](const TestEvent&, const TestPhoto& p) { return "/api/photos/" + p.id; }},
    {"event", [](const TestEvent& e, const TestPhoto&) { return "/api/events/" + e.id; }},
};

class ContentRemoval : public ::testing::Test {
 protected:
  // A ready photo of `content` in a new event, with its original, web copy and thumbnail.
  std::pair<TestEvent, TestPhoto> stored_photo(const std::string& content) {
    TestEvent event = insert_event(*srv_);
    const std::string hash = util::blake3_hex(bytes(content));
    TestPhoto photo = insert_photo(*srv_, event.id, [&](TestPhoto& p) { p.orig_hash = hash; });
    put_original(*srv_, hash, "jpg", content);
    put_web(*srv_, hash, "w");
    put_thumb(*srv_, hash, "t");
    return {event, photo};
  }
  std::vector<fs::path> files_of(const std::string& hash) const {
    const Config& cfg = srv_->state()->config;
    return {cfg.orig_path(hash, "jpg"), cfg.web_path(hash), cfg.thumb_path(hash)};
  }
  Reply remove(const std::string& target) {
    return srv_->request("DELETE", target, "", {{"authorization", "Bearer " + admin_token(*srv_)}});
  }
  static std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::optional<TestServer> srv_;
};

TEST_F(ContentRemoval, AFailedCommitKeepsTheRowsAndTheFiles) {
  for (const Deletion& d : kDeletions) {
    SCOPED_TRACE(d.name);
    srv_.emplace();
    auto [event, photo] = stored_photo(tiny_jpeg(1));
    // A row that still needs the photo, checked only at COMMIT: the deletion's statements all
    // succeed and its commit fails.
    sql_exec(*srv_,
             "CREATE TABLE keeper(photo_id TEXT NOT NULL REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED)");
    sql_exec(*srv_, "INSERT INTO keeper(photo_id) VALUES (?1)", {photo.id});

    EXPECT_EQ(remove(d.target(event, photo)).status, 500);
    EXPECT_EQ(query_int(*srv_, "SELECT COUNT(*) FROM photos WHERE id = ?1", photo.id), 1);
    for (const fs::path& f : files_of(photo.orig_hash)) EXPECT_TRUE(fs::exists(f)) << f;
    srv_.reset();
  }
}

TEST_F(ContentRemoval, ContentStoredAgainRightAfterTheCountKeepsItsOriginal) {
  for (const Deletion& d : kDeletions) {
    SCOPED_TRACE(d.name);
    const std::string content = tiny_jpeg(2);
    std::optional<TestEvent> other;
    std::optional<TestPhoto> photo;
    // An upload of the same content into another event, whose insert comes right after the
    // deletion has found that nothing else uses the content. It may have to wait for the deletion
    // (it is then tried again once the deletion has answered), but its row must end with its file.
    bool must_retry = false;
    auto insert_again = [&](int busy_ms) {
      const Config& cfg = srv_->state()->config;
      auto conn = db::Conn::open(cfg.db_path(), std::chrono::milliseconds(busy_ms));
      if (!conn) return false;
      photos::Incoming file = received_file(*srv_, content);
      auto n = photos::insert_photo(**conn, cfg, other->id, "again.jpg", "jpg", file);
      return n.ok() && *n == 1;
    };
    SqlHook hook(SqlHook::When::End, "SELECT COUNT(*) FROM photos WHERE orig_hash", [&] {
      must_retry = !insert_again(0);
    });
    srv_.emplace();
    auto stored = stored_photo(content);
    photo = stored.second;
    other = insert_event(*srv_);

    ASSERT_EQ(remove(d.target(stored.first, *photo)).status, 200);
    ASSERT_TRUE(hook.fired());
    if (must_retry) ASSERT_TRUE(insert_again(5000));
    EXPECT_EQ(query_int(*srv_, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", other->id), 1);
    const fs::path orig = srv_->state()->config.orig_path(photo->orig_hash, "jpg");
    ASSERT_TRUE(fs::exists(orig));
    EXPECT_EQ(fs::file_size(orig), content.size());
    srv_.reset();
  }
}

TEST_F(ContentRemoval, ACrashBeforeTheCommitLosesNoFileAtTheNextStart) {
  // While the deletion commits, the files wait under names that a start after a crash understands.
  for (const Deletion& d : kDeletions) {
    SCOPED_TRACE(d.name);
    std::vector<fs::path> files;
    bool aside_at_commit = false;
    SqlHook hook(SqlHook::When::Start, "COMMIT", [&] {
      bool all = !files.empty();
      for (const fs::path& f : files) all = all && !fs::exists(f) && fs::exists(photos::aside_path(f));
      aside_at_commit = aside_at_commit || all;
    });
    srv_.emplace();
    auto [event, photo] = stored_photo(tiny_jpeg(3));
    files = files_of(photo.orig_hash);
    ASSERT_EQ(remove(d.target(event, photo)).status, 200);
    EXPECT_TRUE(aside_at_commit);
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(photos::aside_path(f))) << f;
    srv_.reset();
  }

  // What a crash leaves, put back or removed by the recovery at the next start.
  srv_.emplace();
  const Config& cfg = srv_->state()->config;
  auto [event, kept] = stored_photo(tiny_jpeg(4));  // its deletion rolled back: the row stayed
  for (const fs::path& f : files_of(kept.orig_hash)) fs::rename(f, photos::aside_path(f));
  const std::string gone = util::blake3_hex(bytes("gone"));  // its deletion was done but for the unlinks
  put_original(*srv_, gone, "jpg", "gone");
  for (const fs::path& f : files_of(gone)) {
    if (!fs::exists(f)) write_file(f, {'x'});
    fs::rename(f, photos::aside_path(f));
  }
  auto [event2, both] = stored_photo(tiny_jpeg(5));  // an old leftover beside a file in use
  const fs::path both_orig = cfg.orig_path(both.orig_hash, "jpg");
  write_file(photos::aside_path(both_orig), {'o', 'l', 'd'});
  // Temporary files: one changed before the time the recovery is given (a leftover), one after it
  // (a write of the running server, kept).
  const fs::path folder = cfg.orig_path(kept.orig_hash, "jpg").parent_path();
  const fs::path stale = folder / (std::string(util::kTempPrefix) + "cut-short"), fresh = folder / (std::string(util::kTempPrefix) + "in-flight");
  write_file(stale, {'s'});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const fs::path mark = cfg.data_dir / "mark";
  write_file(mark, {'m'});
  struct stat marked {};
  ASSERT_EQ(::stat(mark.c_str(), &marked), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(fresh, {'f'});

  auto r = photos::recover_store(*srv_->state()->pool, cfg, marked.st_ctim);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->restored, 3u);
  EXPECT_EQ(r->removed, 5u);  // three of `gone`, the old leftover, the stale temporary file
  for (const fs::path& f : files_of(kept.orig_hash)) {
    EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(photos::aside_path(f))) << f;
  }
  const std::string kept_content = tiny_jpeg(4);
  EXPECT_EQ(read_file(cfg.orig_path(kept.orig_hash, "jpg")), Bytes(kept_content.begin(), kept_content.end()));
  for (const fs::path& f : files_of(gone)) EXPECT_FALSE(fs::exists(f) || fs::exists(photos::aside_path(f))) << f;
  EXPECT_FALSE(fs::exists(photos::aside_path(both_orig)));
  EXPECT_EQ(fs::file_size(both_orig), tiny_jpeg(5).size());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));

  // At a start after a crash nothing else writes to the store yet: every temporary file goes.
  r = photos::recover_store(*srv_->state()->pool, cfg);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->removed, 1u);
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
