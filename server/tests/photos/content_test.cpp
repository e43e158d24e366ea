// The store's books: a deletion notes what it frees in its own transaction and answers once that
// has committed; the freed files are unlinked afterwards, each only while no photo names it, under
// the content lock that an ingest of the same content also takes. Nothing is touched before the
// commit, so a failed deletion has nothing to put back, and the list outlives a stop.
//
// The unlinks of freed files can be held up: this executable's own unlink(), which the store's
// calls reach before the C library's, waits while a test holds them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "server/photos/content.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/util/crypto.hpp"

namespace {

// Whether the unlinks of stored files wait.
struct UnlinkGate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
};
UnlinkGate& unlink_gate() {
  static auto* g = new UnlinkGate();  // unlink() may be called until the process ends
  return *g;
}

}  // namespace

extern "C" int unlink(const char* path) noexcept {
  if (path && (std::strstr(path, "/originals/") || std::strstr(path, "/web/") || std::strstr(path, "/thumbs/"))) {
    UnlinkGate& g = unlink_gate();
    std::unique_lock lk(g.m);
    g.cv.wait(lk, [&] { return !g.held; });
  }
  static const auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
  return real(path);
}

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The unlinks of stored files wait while this lives, or until `release`.
class UnlinksHeld {
 public:
  UnlinksHeld() { set(true); }
  ~UnlinksHeld() { release(); }
  void release() { set(false); }
  UnlinksHeld(const UnlinksHeld&) = delete;
  UnlinksHeld& operator=(const UnlinksHeld&) = delete;

 private:
  static void set(bool held) {
    UnlinkGate& g = unlink_gate();
    {
      std::lock_guard lk(g.m);
      g.held = held;
    }
    g.cv.notify_all();
  }
};

struct Deletion {
  const char* name;
  // The route that deletes the photo (or its event).
  std::string (*target)(const TestEvent& event, const TestPhoto& photo);
};

const Deletion kDeletions[] = {
    {"photo", [](const TestEvent&, const TestPhoto& p) { return "/api/photos/" + p.id; }},
    {"event", [](const TestEvent& e, const TestPhoto&) { return "/api/events/" + e.id; }},
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class ContentRemoval : public ::testing::Test {
 protected:
  // A ready photo of `content` in `event` (a new one when unset), with its original under `ext`
  // and the content's web copy and thumbnail.
  std::pair<TestEvent, TestPhoto> stored_photo(const std::string& content, const std::string& ext = "jpg",
                                               std::optional<TestEvent> event = std::nullopt) {
    if (!event) event = insert_event(*srv_);
    const std::string hash = util::blake3_hex(bytes(content));
    TestPhoto photo = insert_photo(*srv_, event->id, [&](TestPhoto& p) {
      p.orig_hash = hash;
      p.ext = ext;
    });
    put_original(*srv_, hash, ext, content);
    put_web(*srv_, hash, "w");
    put_thumb(*srv_, hash, "t");
    return {*event, photo};
  }
  const Config& config() const { return srv_->state()->config; }
  std::vector<fs::path> files_of(const TestPhoto& p) const {
    return {config().orig_path(p.orig_hash, p.ext), config().web_path(p.orig_hash), config().thumb_path(p.orig_hash)};
  }
  Reply remove(const std::string& target) {
    return srv_->request("DELETE", target, "", {{"authorization", "Bearer " + admin_token(*srv_)}});
  }
  int64_t lines() { return query_int(*srv_, "SELECT COUNT(*) FROM store_removals"); }

  std::optional<TestServer> srv_;
};

TEST_F(ContentRemoval, AFailedCommitKeepsTheRowsAndTheFilesAndNotesNothing) {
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
    EXPECT_EQ(lines(), 0);
    for (const fs::path& f : files_of(photo)) EXPECT_TRUE(fs::exists(f)) << f;
    srv_.reset();
  }
}

TEST_F(ContentRemoval, ADeletionRemovesTheFilesThatNoOtherPhotoNames) {
  // The deleted photo's content is also held by a photo of another event: under the same
  // extension (every file stays), under another one (the bytes uploaded as x.jpg and as x.png: the
  // original the deleted photo named goes, the other stays, and so do the shared copies), or by
  // nobody (everything goes).
  struct Case {
    const char* name;
    std::optional<std::string> other_ext;
  } cases[] = {{"held by nobody else", std::nullopt}, {"held under the same extension", "jpg"}, {"held as a png", "png"}};
  uint32_t seed = 10;
  for (const Deletion& d : kDeletions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ", " + c.name);
      srv_.emplace();
      const std::string content = tiny_jpeg(seed++);
      auto [event, photo] = stored_photo(content);
      std::optional<TestPhoto> other;
      if (c.other_ext) other = stored_photo(content, *c.other_ext).second;
      ASSERT_EQ(remove(d.target(event, photo)).status, 200);
      const std::vector<fs::path> files = files_of(photo);
      ASSERT_TRUE(wait_until([&] { return lines() == 0; }));
      EXPECT_EQ(fs::exists(files[0]), c.other_ext == "jpg") << "the deleted photo's original";
      EXPECT_EQ(fs::exists(files[1]), other.has_value()) << "the web copy";
      EXPECT_EQ(fs::exists(files[2]), other.has_value()) << "the thumbnail";
      if (other) EXPECT_EQ(read_file(files_of(*other)[0]), Bytes(content.begin(), content.end()));
      srv_.reset();
    }
  }
}

TEST_F(ContentRemoval, TheAnswerComesWithTheCommitAndNothingIsTouchedBeforeIt) {
  // Until the deletion has committed every file is where it was; the answer waits for no unlink,
  // and neither does another deletion.
  std::vector<fs::path> files;
  bool in_place_at_commit = false;
  SqlHook at_commit(SqlHook::When::Start, "COMMIT", [&] {
    in_place_at_commit =
        !files.empty() && std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
  });
  srv_.emplace();
  auto [event, photo] = stored_photo(tiny_jpeg(20));
  auto [other_event, other] = stored_photo(tiny_jpeg(21));
  files = files_of(photo);
  (void)admin_token(*srv_);
  {
    UnlinksHeld held;
    auto first = std::async(std::launch::async, [&] { return remove("/api/events/" + event.id); });
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the deletion waits for its unlinks";
    EXPECT_EQ(first.get().status, 200);
    EXPECT_TRUE(at_commit.fired());
    EXPECT_TRUE(in_place_at_commit);
    auto second = std::async(std::launch::async, [&] { return remove("/api/photos/" + other.id); });
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "a deletion waits for another one's unlinks";
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(query_int(*srv_, "SELECT COUNT(*) FROM photos"), 0);
  }
  EXPECT_TRUE(wait_until([&] { return lines() == 0; }));
  for (const TestPhoto* p : {&photo, &other})
    for (const fs::path& f : files_of(*p)) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(ContentRemoval, TheListOutlivesAStopAndTheNextStartWorksItOff) {
  // What a stop or a crash right after a deletion's commit leaves: lines whose files are still
  // there. The next start removes those of contents no photo names and keeps the others.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  srv_.emplace(TestServerOptions{data, std::nullopt, std::nullopt});
  auto [event, named] = stored_photo(tiny_jpeg(30));
  const std::string freed_content = tiny_jpeg(31);
  const std::string freed = util::blake3_hex(bytes(freed_content));
  for (const auto& [hash, ext] : {std::pair{freed, "webp"}, std::pair{named.orig_hash, "jpg"}})
    sql_exec(*srv_, "INSERT INTO store_removals(hash, ext) VALUES (?1, ?2)", {hash, ext});
  put_original(*srv_, freed, "webp", freed_content);
  put_web(*srv_, freed, "w");
  put_thumb(*srv_, freed, "t");
  srv_.reset();

  srv_.emplace(TestServerOptions{data, std::nullopt, std::nullopt});
  EXPECT_TRUE(wait_until([&] { return lines() == 0; }));
  for (const fs::path& f : {config().orig_path(freed, "webp"), config().web_path(freed), config().thumb_path(freed)})
    EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : files_of(named)) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(ContentRemoval, TheSameContentStoredWhileItsRemovalRunsKeepsItsFiles) {
  // A photo of another event with the same bytes is uploaded just as the removal of the freed
  // content runs: right after the removal has found that nobody names the content (the upload
  // then waits for the content lock, places its original anew and inserts its row), or right
  // after the upload has placed its original (the removal then waits, and finds the new row). The
  // other side gets half a second to do its worst before this one goes on.
  struct Case {
    const char* name;
    const char* needle;
    SqlHook::When when;
  } cases[] = {
      {"upload after the removal's look", "SELECT ext FROM photos WHERE orig_hash = ?1", SqlHook::When::End},
      {"removal after the upload's placing", "ON CONFLICT(event_id, orig_hash) DO NOTHING", SqlHook::When::Start},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = tiny_jpeg(seed++);
    std::optional<TestEvent> again;
    std::future<Result<photos::Ingested>> upload;
    std::future<Result<photos::Removed>> removal;
    auto upload_again = [&] {
      return std::async(std::launch::async, [&] {
        return run_sync(photos::ingest(srv_->state(), again->id, "again.jpg", received_file(*srv_, content)));
      });
    };
    auto remove_freed = [&] {
      return std::async(std::launch::async,
                        [&] { return photos::remove_freed_now(*srv_->state()->pool, srv_->state()->config); });
    };
    SqlHook hook(c.when, c.needle, [&] {
      if (c.when == SqlHook::When::End) {
        upload = upload_again();
        (void)upload.wait_for(500ms);
      } else {
        removal = remove_freed();
        (void)removal.wait_for(500ms);
      }
    });
    srv_.emplace();
    auto [event, photo] = stored_photo(content);
    again = insert_event(*srv_);
    // The photo's deletion committed; its removal is run by this test.
    sql_exec(*srv_, "INSERT INTO store_removals(hash, ext) SELECT orig_hash, ext FROM photos WHERE id = ?1", {photo.id});
    sql_exec(*srv_, "DELETE FROM photos WHERE id = ?1", {photo.id});
    if (c.when == SqlHook::When::End) {
      auto r = photos::remove_freed_now(*srv_->state()->pool, config());
      ASSERT_TRUE(r.ok()) << r.error().full();
    } else {
      upload = upload_again();
    }
    ASSERT_EQ(upload.wait_for(30s), std::future_status::ready);
    auto stored = upload.get();
    ASSERT_TRUE(stored.ok()) << stored.error().full();
    EXPECT_EQ(*stored, photos::Ingested::Inserted);
    if (removal.valid()) ASSERT_TRUE(removal.get().ok());
    EXPECT_TRUE(hook.fired());
    EXPECT_EQ(query_int(*srv_, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", again->id), 1);
    const fs::path orig = config().orig_path(photo.orig_hash, "jpg");
    ASSERT_TRUE(fs::exists(orig));
    EXPECT_EQ(read_file(orig), Bytes(content.begin(), content.end()));
    srv_.reset();
  }
}

TEST_F(ContentRemoval, CopiesOfAPhotoDeletedWhileItWasProcessedGoBeforeTheStopEnds) {
  // The photo's rows go just as its worker records it ready, with its copies written, and the
  // server's stop has begun: the worker removes the copies as part of that photo's turn.
  std::string hash;
  SqlHook ready(SqlHook::When::Start, "SET status='ready', width", [&] {
    sql_exec(*srv_, "DELETE FROM photos WHERE orig_hash = ?1", {hash});
    srv_->state()->tasks.cancel();
  });
  srv_.emplace();
  const TestEvent event = insert_event(*srv_);
  const Bytes jpeg = jpeg_file(64, 48, 7);
  hash = blake3_of(jpeg);
  auto stored = run_sync(photos::ingest(srv_->state(), event.id, "p.jpg",
                                        received_file(*srv_, std::string(jpeg.begin(), jpeg.end()))));
  ASSERT_TRUE(stored.ok()) << stored.error().full();
  ASSERT_TRUE(wait_until([&] { return ready.fired(); }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(config().web_path(hash)) && !fs::exists(config().thumb_path(hash)); }))
      << "the copies of a photo no longer there stay";
}

}  // namespace
