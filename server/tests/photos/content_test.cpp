// Removing the files of content that no photo uses any more, as both deletions do it (a photo, an
// event with its photos): one write transaction that deletes the rows and counts the remaining
// users, with the files out of their names before it commits and unlinked only after it has, once
// the deletion has answered.
//
// The unlinks of a deletion's trash can be held up: this executable's own unlink(), which the
// store's calls reach before the C library's, waits while a test holds them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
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

namespace {

// Whether the unlinks of files in a deletion's trash wait.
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
  if (path && std::strstr(path, "/.zv-del-")) {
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

// The unlinks of trash files wait while this lives, or until `release`.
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

// Every entry of the deletions' trash folders (the folders too), and a file an older server set
// aside beside its stored name: what a deletion still has to unlink.
std::vector<fs::path> trash_entries(const Config& cfg) {
  // Read again when a folder changes under the listing (a deletion is emptying its trash).
  for (;;) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const char* store : {"originals", "web", "thumbs"}) {
      for (fs::recursive_directory_iterator it(cfg.data_dir / store, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().string().find("/.zv-del-") != std::string::npos) out.push_back(it->path());
    }
    if (!ec) return out;
  }
}
std::vector<fs::path> trash_files(const Config& cfg) {
  std::vector<fs::path> out;
  for (const fs::path& p : trash_entries(cfg)) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out.push_back(p);
  }
  return out;
}

// The name an older server gave a stored file while its deletion committed.
fs::path set_aside(const fs::path& file) { return file.parent_path() / (".zv-del-" + file.filename().string()); }

// A trash folder that a deletion cut short by a crash left in a store folder.
fs::path trash_folder(const fs::path& store, const std::string& tag) {
  fs::create_directories(store / (".zv-del-" + tag));
  return store / (".zv-del-" + tag);
}

timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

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
  // While the deletion commits, the original waits in its trash, under a name that a start after a
  // crash understands (the copies are taken once it has committed); once it has answered, all go.
  for (const Deletion& d : kDeletions) {
    SCOPED_TRACE(d.name);
    std::vector<fs::path> files;
    const Config* cfg = nullptr;
    bool in_trash_at_commit = false;
    SqlHook hook(SqlHook::When::Start, "COMMIT", [&] {
      // The original out of its name, in a trash folder of the originals' folder under the same name.
      const std::vector<fs::path> trashed = trash_files(*cfg);
      in_trash_at_commit = !files.empty() && !fs::exists(files[0]) && trashed.size() == 1 &&
                           trashed[0].parent_path().parent_path() == cfg->data_dir / "originals" &&
                           trashed[0].filename() == files[0].filename();
    });
    srv_.emplace();
    cfg = &srv_->state()->config;
    auto [event, photo] = stored_photo(tiny_jpeg(3));
    files = files_of(photo.orig_hash);
    ASSERT_EQ(remove(d.target(event, photo)).status, 200);
    EXPECT_TRUE(in_trash_at_commit);
    EXPECT_TRUE(wait_until([&] { return trash_entries(*cfg).empty(); }));
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    srv_.reset();
  }

  // What a crash leaves, put back or removed by the recovery at the next start: the trash of a
  // deletion that did not commit (its rows stayed) or had yet to unlink its files, and the same
  // under the names an older server set its files aside with.
  srv_.emplace();
  const Config& cfg = srv_->state()->config;
  const fs::path originals = cfg.data_dir / "originals", web = cfg.data_dir / "web", thumbs = cfg.data_dir / "thumbs";
  auto into_trash = [&](const fs::path& f, const std::string& tag) {
    const fs::path store = f.parent_path() == web || f.parent_path() == thumbs ? f.parent_path() : originals;
    fs::rename(f, trash_folder(store, tag) / f.filename());
  };
  auto [event, kept] = stored_photo(tiny_jpeg(4));  // its deletion rolled back: the row stayed
  for (const fs::path& f : files_of(kept.orig_hash)) fs::rename(f, set_aside(f));
  auto [event3, kept_too] = stored_photo(tiny_jpeg(6));
  for (const fs::path& f : files_of(kept_too.orig_hash)) into_trash(f, "abcdefghjkmn");
  const std::string gone = util::blake3_hex(bytes("gone"));  // its deletion was done but for the unlinks
  const std::string gone_too = util::blake3_hex(bytes("gone too"));
  for (const std::string& hash : {gone, gone_too}) {
    put_original(*srv_, hash, "jpg", "gone");
    put_web(*srv_, hash, "w");
    put_thumb(*srv_, hash, "t");
  }
  for (const fs::path& f : files_of(gone)) fs::rename(f, set_aside(f));
  for (const fs::path& f : files_of(gone_too)) into_trash(f, "pqrstuvwxyz2");
  auto [event2, both] = stored_photo(tiny_jpeg(5));  // an old leftover beside a file in use
  const fs::path both_orig = cfg.orig_path(both.orig_hash, "jpg");
  write_file(set_aside(both_orig), {'o', 'l', 'd'});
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
  EXPECT_EQ(r->restored, 6u);  // the files of `kept` and `kept_too`
  EXPECT_EQ(r->removed, 8u);   // those of `gone` and `gone_too`, the old leftover, the stale temporary
  for (const TestPhoto* p : {&kept, &kept_too})
    for (const fs::path& f : files_of(p->orig_hash)) EXPECT_TRUE(fs::exists(f)) << f;
  for (const auto& [photo, n] : {std::pair{&kept, 4}, std::pair{&kept_too, 6}}) {
    const std::string content = tiny_jpeg(n);
    EXPECT_EQ(read_file(cfg.orig_path(photo->orig_hash, "jpg")), Bytes(content.begin(), content.end()));
  }
  for (const std::string& hash : {gone, gone_too})
    for (const fs::path& f : files_of(hash)) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(trash_entries(cfg), std::vector<fs::path>{});
  EXPECT_EQ(fs::file_size(both_orig), tiny_jpeg(5).size());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));

  // At a start after a crash nothing else writes to the store yet: every temporary file goes.
  r = photos::recover_store(*srv_->state()->pool, cfg);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->removed, 1u);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(ContentRemoval, CopiesOfAContentStoredAgainWhileTheDeletionTakesThemStay) {
  // The copies are taken after the deletion has committed, outside the write lock: the content can
  // be stored again meanwhile (a new photo, its worker writing its copies). Here that happens right
  // after the copies were taken away and before the deletion asks who holds the content.
  struct Case {
    const char* name;
    bool stored_again;
    bool copy_written;  // the new photo's worker wrote its web copy already
  } cases[] = {
      {"not stored again", false, false},
      {"stored again", true, false},
      {"stored again, copy written", true, true},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestEvent> again;
    std::string hash;
    SqlHook hook(SqlHook::When::Start, "SELECT 1 FROM photos WHERE orig_hash = ?1 LIMIT 1", [&] {
      if (c.stored_again) insert_photo(*srv_, again->id, [&](TestPhoto& p) { p.orig_hash = hash; });
      if (c.copy_written) put_web(*srv_, hash, "new web");
    });
    srv_.emplace();
    const std::string content = tiny_jpeg(seed++);
    auto [event, photo] = stored_photo(content);
    hash = photo.orig_hash;
    again = insert_event(*srv_);
    const Config& cfg = srv_->state()->config;
    ASSERT_EQ(remove("/api/events/" + event.id).status, 200);
    ASSERT_TRUE(wait_until([&] { return hook.fired() && trash_entries(cfg).empty(); }));
    const std::vector<fs::path> files = files_of(hash);
    EXPECT_EQ(fs::exists(files[1]), c.stored_again);
    EXPECT_EQ(fs::exists(files[2]), c.stored_again);
    const std::string web = c.copy_written ? "new web" : "w";
    if (c.stored_again) EXPECT_EQ(read_file(files[1]), Bytes(web.begin(), web.end()));
    srv_.reset();
  }
}

TEST_F(ContentRemoval, NeitherTheAnswerNorAnotherDeletionWaitsForTheUnlinks) {
  srv_.emplace();
  const Config& cfg = srv_->state()->config;
  auto [event, photo] = stored_photo(tiny_jpeg(7));
  auto [other_event, other] = stored_photo(tiny_jpeg(8));
  (void)admin_token(*srv_);
  std::future<Reply> first, second;
  std::future<Result<photos::StoreRecovery>> recovery;
  {
    UnlinksHeld held;
    first = std::async(std::launch::async, [&] { return remove("/api/events/" + event.id); });
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the deletion waits for its unlinks";
    EXPECT_EQ(first.get().status, 200);
    EXPECT_FALSE(fs::exists(files_of(photo.orig_hash)[0]));
    EXPECT_TRUE(wait_until([&] { return trash_files(cfg).size() == 3; }));
    for (const fs::path& f : files_of(photo.orig_hash)) EXPECT_FALSE(fs::exists(f)) << f;

    // A recovery beside the running server leaves the trash to its deletion.
    recovery = std::async(std::launch::async, [&] { return photos::recover_store(*srv_->state()->pool, cfg, now_realtime()); });
    ASSERT_EQ(recovery.wait_for(30s), std::future_status::ready) << "the recovery unlinks a live deletion's file";
    auto r = recovery.get();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->restored + r->removed, 0u);
    EXPECT_EQ(trash_files(cfg).size(), 3u);

    second = std::async(std::launch::async, [&] { return remove("/api/photos/" + other.id); });
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "a deletion waits for another one's unlinks";
    EXPECT_EQ(second.get().status, 200);
    EXPECT_TRUE(wait_until([&] { return trash_files(cfg).size() == 6; }));
    for (const fs::path& f : files_of(other.orig_hash)) EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_TRUE(wait_until([&] { return trash_entries(cfg).empty(); })) << trash_entries(cfg).size();
}

TEST_F(ContentRemoval, ASecondDeletionOfAContentPutsItsFilesBackWhateverTheFirstOnesUnlinksDo) {
  // The content is deleted, stored again (a new photo with its files) while the first deletion's
  // unlinks wait, and deleted again; that second deletion fails at its COMMIT, and the first one's
  // unlinks run to their end just before. The second deletion must still have every file to put
  // back.
  SqlHook reporting(SqlHook::When::Start, "a statement the server never runs", [] {});  // connections report
  srv_.emplace();
  const Config& cfg = srv_->state()->config;
  const std::string content = tiny_jpeg(9);
  auto [event, first] = stored_photo(content);
  (void)admin_token(*srv_);
  std::future<Reply> first_deletion, second_deletion;
  {
    UnlinksHeld held;
    first_deletion = std::async(std::launch::async, [&] { return remove("/api/events/" + event.id); });
    ASSERT_EQ(first_deletion.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(first_deletion.get().status, 200);
    ASSERT_TRUE(wait_until([&] { return trash_files(cfg).size() == 3; }));
    const std::vector<fs::path> pending = trash_files(cfg);

    const TestEvent again = insert_event(*srv_);
    const TestPhoto second = insert_photo(*srv_, again.id, [&](TestPhoto& p) { p.orig_hash = first.orig_hash; });
    put_original(*srv_, second.orig_hash, "jpg", content);
    put_web(*srv_, second.orig_hash, "web again");
    put_thumb(*srv_, second.orig_hash, "thumb again");
    sql_exec(*srv_,
             "CREATE TABLE keeper(photo_id TEXT NOT NULL REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED)");
    sql_exec(*srv_, "INSERT INTO keeper(photo_id) VALUES (?1)", {second.id});
    bool unlinked = false;
    SqlHook at_commit(SqlHook::When::Start, "COMMIT", [&] {
      held.release();
      unlinked = wait_until([&] {
        return std::none_of(pending.begin(), pending.end(), [](const fs::path& p) { return fs::exists(p); });
      });
    });
    second_deletion = std::async(std::launch::async, [&] { return remove("/api/photos/" + second.id); });
    ASSERT_EQ(second_deletion.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second_deletion.get().status, 500);
    ASSERT_TRUE(at_commit.fired());
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(query_int(*srv_, "SELECT COUNT(*) FROM photos WHERE id = ?1", second.id), 1);
  }
  const std::vector<fs::path> files = files_of(first.orig_hash);
  ASSERT_TRUE(fs::exists(files[0]) && fs::exists(files[1]) && fs::exists(files[2]));
  EXPECT_EQ(read_file(files[0]), Bytes(content.begin(), content.end()));
  EXPECT_EQ(read_file(files[1]), Bytes({'w', 'e', 'b', ' ', 'a', 'g', 'a', 'i', 'n'}));
  EXPECT_TRUE(wait_until([&] { return trash_entries(cfg).empty(); }));
}

}  // namespace
