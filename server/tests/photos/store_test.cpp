// Putting originals into the store and recording the photos that hold them, where the ground is
// not as expected: a file system without hard links (FAT and exFAT disks, some network shares),
// and a database that another connection keeps locked past the busy timeout.
//
// The file system is played by this executable's own link() and renameat2(), which the store's
// calls reach before the C library's: they answer as such a file system would while a test asks
// them to, and pass every call on otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "server/photos/incoming.hpp"
#include "server/photos/ingest.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/util/crypto.hpp"
#include "server/util/files.hpp"

namespace {

std::atomic<int> g_link_errno{0};        // what link() fails with; 0: the real call
std::atomic<int> g_links_refused{0};     // how often it did
std::atomic<bool> g_no_noreplace{false};  // renameat2() refuses RENAME_NOREPLACE (EINVAL)

}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (int err = g_link_errno.load()) {
    ++g_links_refused;
    errno = err;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  if ((flags & RENAME_NOREPLACE) && g_no_noreplace.load()) {
    errno = EINVAL;
    return -1;
  }
  static const auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using testing::LocalState;
using testing::run_sync;
using testing::wait_until;

// A file system without hard links for as long as it lives.
class NoHardLinks {
 public:
  explicit NoHardLinks(int err, bool noreplace = true) {
    g_links_refused = 0;
    g_link_errno = err;
    g_no_noreplace = !noreplace;
  }
  ~NoHardLinks() {
    g_link_errno = 0;
    g_no_noreplace = false;
  }
  NoHardLinks(const NoHardLinks&) = delete;
  NoHardLinks& operator=(const NoHardLinks&) = delete;
};

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string read_text(const fs::path& p) {
  auto b = testing::read_file(p);
  return std::string(b.begin(), b.end());
}

// Every regular file under the originals store.
std::vector<fs::path> stored_files(const Config& config) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(config.data_dir / "originals"))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// A received file holding `content`, as the upload writes it.
photos::Incoming received(const Config& config, const std::string& content) {
  auto file = photos::Incoming::receive(config);
  if (!file) throw std::runtime_error("receive: " + file.error().full());
  if (auto a = file->append(bytes_of(content)); !a) throw std::runtime_error("append: " + a.error().full());
  if (auto f = file->finish(); !f) throw std::runtime_error("finish: " + f.error().full());
  return std::move(*file);
}

// ---- a file system without hard links ----

TEST(StoreWithoutHardLinks, OriginalsArePlacedByRenameWithoutReplacingAnything) {
  struct FileSystem {
    const char* name;
    int link_errno;
    bool noreplace;  // renameat2 can refuse to replace
  } systems[] = {
      {"vfat: EPERM", EPERM, true},
      {"EOPNOTSUPP", EOPNOTSUPP, true},
      {"ENOSYS", ENOSYS, true},
      {"EMLINK", EMLINK, true},
      {"EPERM, no RENAME_NOREPLACE", EPERM, false},
  };
  uint32_t seed = 1;
  for (const FileSystem& system : systems) {
    for (bool is_received : {true, false}) {
      SCOPED_TRACE(std::string(system.name) + (is_received ? ", received" : ", found"));
      LocalState ls;
      const Config& config = ls.config();
      zelvora_test::TempDir source;
      NoHardLinks no_links(system.link_errno, system.noreplace);
      auto make = [&](const std::string& content) {
        return is_received ? received(config, content)
                           : testing::found_file(source / ("f" + std::to_string(seed++) + ".jpg"), content);
      };

      // A new content ends under its name with its bytes, and nothing else is left in the store.
      const std::string content = testing::tiny_jpeg(seed++);
      photos::Incoming file = make(content);
      const fs::path final_path = config.orig_path(file.hash(), "jpg");
      auto placed = file.place(config, "jpg");
      ASSERT_TRUE(placed.ok()) << placed.error().full();
      EXPECT_TRUE(*placed) << "gave the name";
      EXPECT_EQ(read_text(final_path), content);
      EXPECT_EQ((fs::status(final_path).permissions() & fs::perms::all), fs::perms(0644));
      if (is_received) {
        // The received file keeps its bytes for a second placing, after a deletion took the
        // original away.
        fs::remove(final_path);
        auto again = file.place(config, "jpg");
        ASSERT_TRUE(again.ok() && *again);
        EXPECT_EQ(read_text(final_path), content);
      }
      file.discard();
      EXPECT_EQ(stored_files(config), std::vector<fs::path>{final_path});

      // A file already under the name is the content stored: it is left as it is.
      const std::string other = testing::tiny_jpeg(seed++);
      photos::Incoming again = make(other);
      const fs::path there = config.orig_path(again.hash(), "jpg");
      fs::create_directories(there.parent_path());
      testing::write_file(there, {'k', 'e', 'p', 't'});
      auto kept = again.place(config, "jpg");
      ASSERT_TRUE(kept.ok());
      EXPECT_FALSE(*kept) << "a file had the name";
      EXPECT_EQ(read_text(there), "kept");
      again.discard();
      EXPECT_EQ(stored_files(config).size(), 2u);
      EXPECT_GT(g_links_refused.load(), 0);
    }
  }
}

TEST(StoreWithoutHardLinks, AnyOtherLinkFailureIsAnErrorAndStoresNothing) {
  LocalState ls;
  NoHardLinks failing(EIO);
  photos::Incoming file = received(ls.config(), testing::tiny_jpeg(40));
  auto placed = file.place(ls.config(), "jpg");
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().kind(), zelvora::ErrorKind::Io);
  EXPECT_FALSE(fs::exists(ls.config().orig_path(file.hash(), "jpg")));
}

TEST(StoreWithoutHardLinks, ImportAndUploadStoreTheOriginalAndThePhotoIsProcessed) {
  NoHardLinks no_links(EPERM);
  zelvora_test::TempDir inbox;
  const std::string imported = testing::tiny_jpeg(50), uploaded = testing::tiny_jpeg(51);
  testing::write_file(inbox / "imported.jpg", std::vector<uint8_t>(imported.begin(), imported.end()));
  testing::TestServerOptions options;
  options.import_dir = inbox.path();
  testing::TestServer srv(options);
  const testing::TestEvent event = testing::insert_event(srv);

  testing::Multipart m;
  m.file("f", "uploaded.jpg", uploaded);
  const std::string body = m.finish();
  auto r = srv.request("POST", "/api/events/" + event.id + "/photos", body,
                       {{"authorization", "Bearer " + event.upload_token}, {"content-type", m.content_type()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"duplicated":0,"ids":["uploaded.jpg"],"uploaded":1})");

  const Config& config = srv.state()->config;
  for (const auto& [name, content] : {std::pair{"imported.jpg", imported}, std::pair{"uploaded.jpg", uploaded}}) {
    SCOPED_TRACE(name);
    const std::string hash = util::blake3_hex(bytes_of(content));
    EXPECT_TRUE(wait_until([&] {
      return testing::query_int(srv, "SELECT COUNT(*) FROM photos WHERE filename = ?1 AND status = 'ready'", name) == 1;
    })) << "the photo was not processed";
    EXPECT_EQ(testing::query_int(srv, "SELECT COUNT(*) FROM photos WHERE orig_hash = ?1", hash), 1);
    EXPECT_EQ(read_text(config.orig_path(hash, "jpg")), content);
  }
  EXPECT_EQ(stored_files(config).size(), 2u);  // the originals, no temporary file
  EXPECT_GE(g_links_refused.load(), 2);
}

// ---- a busy database ----

TEST(IngestWhileTheDatabaseIsBusy, AnInsertWaitsAndOneThatGivesUpLeavesNoOriginalWithoutARow) {
  // Another connection takes the write lock as the insert of the photo's row starts, and lets go
  // either when the insert is tried again, or only once the ingest has given up and answered: what
  // it stored is gone by then, with the lock still held. The content is new, or already held by a
  // photo of another event.
  struct Case {
    const char* name;
    bool held_past_every_try;
    bool used_elsewhere;
  } cases[] = {
      {"released before the insert gives up", false, false},
      {"held past every try, new content", true, false},
      {"held past every try, content of another photo", true, true},
  };
  constexpr auto kBusyTimeout = std::chrono::milliseconds(100);
  uint32_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> db_file;
    std::unique_ptr<db::Conn> locker;
    auto let_go = [&] {
      if (locker) (void)locker->exec("ROLLBACK");
      locker.reset();
    };
    // The ingest's insert (the fixture's own inserts have no ON CONFLICT).
    const char* insert = "ON CONFLICT(event_id, orig_hash) DO NOTHING";
    testing::SqlHook take(testing::SqlHook::When::Start, insert, [&] {
      auto conn = db::Conn::open(*db_file, kBusyTimeout);
      // EXCLUSIVE: the same write lock as IMMEDIATE, without setting off the hook waiting for that.
      if (conn && (*conn)->exec("BEGIN EXCLUSIVE")) locker = std::move(*conn);
    });
    std::optional<testing::SqlHook> release;
    if (!c.held_past_every_try) release.emplace(testing::SqlHook::When::Start, insert, let_go);
    db::Pool::Options pool_options;
    pool_options.busy_timeout = kBusyTimeout;
    LocalState ls(pool_options);
    db_file = ls.config().db_path();
    const std::string event = ls.add_event();
    const std::string content = testing::tiny_jpeg(seed++);
    const std::string hash = util::blake3_hex(bytes_of(content));
    const fs::path orig = ls.config().orig_path(hash, "jpg");
    if (c.used_elsewhere) {
      ls.add_original(ls.add_event(), std::vector<uint8_t>(content.begin(), content.end()));
      ASSERT_TRUE(fs::exists(orig));
    }

    auto r = run_sync(photos::ingest(ls.state(), event, "busy.jpg", received(ls.config(), content)));
    ASSERT_TRUE(take.fired());
    if (release) EXPECT_TRUE(release->fired());
    // Nothing of the file stays beside what the other photo holds, the lock still held.
    EXPECT_EQ(stored_files(ls.config()).size(), fs::exists(orig) ? 1u : 0u) << stored_files(ls.config()).size();
    let_go();
    const int64_t rows = ls.count("SELECT COUNT(*) FROM photos WHERE event_id = ?1", {event});
    if (!c.held_past_every_try) {
      EXPECT_TRUE(r.ok()) << r.error().full();
      EXPECT_TRUE(r.ok() && *r == photos::Ingested::Inserted);
      EXPECT_EQ(rows, 1);
      EXPECT_EQ(read_text(orig), content);
    } else {
      EXPECT_TRUE(!r.ok() && db::is_busy(r.error()));
      EXPECT_EQ(rows, 0);
      // Kept only for the photo of the other event.
      EXPECT_EQ(fs::exists(orig), c.used_elsewhere);
      EXPECT_EQ(ls.count("SELECT COUNT(*) FROM photos WHERE orig_hash = ?1", {hash}), c.used_elsewhere ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace zelvora_server
