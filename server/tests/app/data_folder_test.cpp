// The data folder's lock and what a start finds in the folder: a second server on the same folder
// refuses to start with one line; the lock file tells a clean stop from a crash; every temporary
// file and folder a crash left goes (before the server answers after a crash, once it listens after
// a clean stop), the files an older server's deletion had taken out of their names come back or
// go, and after a crash the copies of no photo go and the originals of no photo are set aside.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <thread>

#include "server/app/data_lock.hpp"
#include "server/app/server.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/recovery.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "server/util/files.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string refusal(const fs::path& data) { return "โฟลเดอร์ข้อมูล " + data.string() + " มีเซิร์ฟเวอร์อีกตัวใช้อยู่แล้ว"; }

std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

fs::path lock_file(const fs::path& data) { return data / app::DataLock::kFileName; }

// Every temporary file or folder under the folders where one can be made.
std::vector<fs::path> temporaries(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.path().filename().string().starts_with(util::kTempPrefix)) out.push_back(e.path());
  return out;
}

// One leftover temporary file and one temporary folder (with a file in it) in each folder where
// one can be made.
std::vector<fs::path> leave_temporaries(const fs::path& data, const std::string& tag) {
  std::vector<fs::path> made;
  for (const fs::path folder :
       {data, data / "models", data / "originals", data / "originals" / "ab", data / "web", data / "thumbs"}) {
    made.push_back(folder / (std::string(util::kTempPrefix) + tag));
    put_text(made.back(), "cut short");
    made.push_back(folder / (std::string(util::kTempPrefix) + tag + "-dir"));
    put_text(made.back() / "part", "cut short");
  }
  return made;
}

// The name an older server gave a stored file while its deletion committed.
fs::path beside_its_name(const fs::path& file) { return file.parent_path() / (".zv-del-" + file.filename().string()); }

TEST(DataFolder, ASecondServerOnTheSameFolderRefusesToStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  std::optional<TestServer> first(TestServerOptions{data, std::nullopt, std::nullopt});

  auto second = run_sync(app::start_server(data, std::nullopt, std::nullopt, 0));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full(), refusal(data));
  EXPECT_EQ(first->get("/api/health").status, 200);

  if (auto bin = server_program()) {
    // The program: status 1 and the one line, before anything else is done in the folder.
    fs::create_directories(dir.path() / "inbox");
    ServerProcess second_program(*bin, data, dir.path() / "inbox", "", dir.path() / "second.log");
    const auto status = second_program.wait_exit(60s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << second_program.log_text();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(second_program.log_text(), "server stopped: " + refusal(data) + "\n");
    EXPECT_EQ(first->get("/api/health").status, 200);
  }

  // Once the first has stopped, the folder is free again.
  first.reset();
  TestServer again(TestServerOptions{data, std::nullopt, std::nullopt});
  EXPECT_EQ(again.get("/api/health").status, 200);
}

TEST(DataFolder, TheLockFileTellsACleanStopFromACrash) {
  auto bin = server_program();
  if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
  TempDir dir;
  const fs::path data = dir.path() / "data", inbox = dir.path() / "inbox";
  fs::create_directories(inbox);
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    ServerProcess program(*bin, data, inbox, "", dir.path() / ("run-" + std::to_string(signal) + ".log"));
    const std::string running = "running " + std::to_string(program.pid()) + "\n";
    ASSERT_TRUE(program.wait_port(60s)) << program.log_text();
    EXPECT_EQ(text_of(lock_file(data)), running);
    ::kill(program.pid(), signal);
    const auto status = program.wait_exit(60s);
    ASSERT_TRUE(status) << program.log_text();
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.log_text();
      EXPECT_EQ(text_of(lock_file(data)), "stopped\n");
    } else {
      EXPECT_EQ(text_of(lock_file(data)), running);
    }
  }
}

TEST(DataFolder, EveryLeftoverOfACrashGoesBeforeTheServerAnswers) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  std::string kept_hash;
  {
    TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
    TestEvent event = insert_event(srv);
    TestPhoto photo = insert_photo(srv, event.id);
    kept_hash = photo.orig_hash;
    put_original(srv, kept_hash, "jpg", "original");
    put_web(srv, kept_hash, "web");
    put_thumb(srv, kept_hash, "thumb");
  }
  // A crash: the lock file still says running; temporaries everywhere, fresh ones too; the files of
  // a photo whose deletion rolled back still set aside.
  put_text(lock_file(data), "running 1\n");
  const std::vector<fs::path> left = leave_temporaries(data, "upload-cut-short");
  Config cfg;
  cfg.data_dir = data;
  const std::vector<fs::path> files = {cfg.orig_path(kept_hash, "jpg"), cfg.web_path(kept_hash), cfg.thumb_path(kept_hash)};
  for (const fs::path& f : files) fs::rename(f, beside_its_name(f));
  put_text(data / "web" / ".other-hidden", "not ours");

  TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(temporaries(data).empty());
  for (const fs::path& f : files) {
    EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(beside_its_name(f))) << f;
  }
  EXPECT_EQ(text_of(files[0]), "original");
  EXPECT_TRUE(fs::exists(data / "web" / ".other-hidden"));
}

TEST(DataFolder, AfterACleanStopTheLeftoversGoOnceTheServerListens) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  { TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt}); }
  ASSERT_EQ(text_of(lock_file(data)), "stopped\n");
  // What workers still writing when the process ended leave: temporaries; the files of a content
  // no photo uses, set aside by an older server, and in the trash of a deletion whose unlinks the
  // stop cut short.
  const std::vector<fs::path> left = leave_temporaries(data, "worker-cut-short");
  Config cfg;
  cfg.data_dir = data;
  const std::string gone(64, 'c'), gone_too(64, 'd');
  const fs::path gone_web = beside_its_name(cfg.web_path(gone));
  put_text(gone_web, "w");
  const fs::path trash = data / "thumbs" / ".zv-del-abcdefghjkmn";
  put_text(trash / cfg.thumb_path(gone_too).filename(), "t");

  TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
  // Written by this server (an upload on its way, its original placed before its row): not a
  // leftover.
  const fs::path live = data / "originals" / (std::string(util::kTempPrefix) + "live-upload");
  put_text(live, "in flight");
  const fs::path live_original = cfg.orig_path(std::string(64, 'e'), "jpg");
  put_text(live_original, "in flight");
  EXPECT_EQ(srv.get("/api/health").status, 200);
  EXPECT_TRUE(wait_until([&] {
    for (const fs::path& p : left)
      if (fs::exists(p)) return false;
    return !fs::exists(gone_web) && !fs::exists(trash);
  }));
  EXPECT_EQ(temporaries(data), std::vector<fs::path>{live});
  EXPECT_TRUE(fs::exists(live_original));
}

// The originals set aside by a start, as file name and bytes.
std::map<std::string, std::string> set_aside_files(const fs::path& data) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / photos::kSetAsideFolder, ec))
    out[e.path().filename().string()] = text_of(e.path());
  return out;
}

TEST(DataFolder, AfterACrashNoOriginalOfNoPhotoIsUnlinkedWhateverTheLockFileSays) {
  // An upload places its original before it inserts the row; a crash in between leaves an original
  // that no photo names, and so does a data folder copied or put back from elsewhere. The start
  // after a crash sets such originals aside, whatever the times of the lock file, and unlinks only
  // what a committed deletion freed and the copies of no photo.
  struct Case {
    const char* name;
    std::optional<fs::file_time_type> lock_time;  // unset: as the crashed server left it
  } cases[] = {
      {"lock file as the crashed server left it", std::nullopt},
      {"lock file touched back", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365)},
      {"lock file dated ahead", fs::file_time_type::clock::now() + std::chrono::hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    struct Stored {
      const char* what;
      fs::path path;
      bool stays;
    };
    std::vector<Stored> stored;
    std::map<std::string, std::string> aside;  // what must be set aside: name, bytes
    Config before_cfg;
    before_cfg.data_dir = data;
    // An original of no photo from before the server that crashed.
    const fs::path older = before_cfg.orig_path(std::string(64, 'b'), "jpg");
    put_text(older, "from before");
    aside[older.filename().string()] = "from before";
    {
      TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
      const Config& cfg = srv.state()->config;
      const TestEvent event = insert_event(srv);
      // A photo with its three files, and the same bytes under a second extension beside its
      // original.
      const TestPhoto held = insert_photo(srv, event.id);
      put_original(srv, held.orig_hash, "jpg", "held");
      put_original(srv, held.orig_hash, "png", "held");
      aside[held.orig_hash + ".png"] = "held";
      put_web(srv, held.orig_hash, "w");
      put_thumb(srv, held.orig_hash, "t");
      // The upload cut short, and the copies of a content whose photo went long ago.
      photos::Incoming upload = received_file(srv, "stranded");
      ASSERT_TRUE(upload.place(cfg, "jpg").ok());
      aside[upload.hash() + ".jpg"] = "stranded";
      const std::string old(64, 'a');
      put_web(srv, old, "w");
      put_thumb(srv, old, "t");
      put_text(data / "web" / "IMG_0001.jpg", "not the store's");
      // The files of a deletion that committed just before the crash, still on the list.
      const std::string freed(64, 'c');
      put_original(srv, freed, "webp", "freed");
      put_web(srv, freed, "w");
      sql_exec(srv, "INSERT INTO store_removals(hash, ext) VALUES (?1, 'webp')", {freed});
      stored = {
          {"a photo's original", cfg.orig_path(held.orig_hash, "jpg"), true},
          {"a photo's web copy", cfg.web_path(held.orig_hash), true},
          {"a photo's thumbnail", cfg.thumb_path(held.orig_hash), true},
          {"its bytes under another extension", cfg.orig_path(held.orig_hash, "png"), false},
          {"the original of the upload cut short", cfg.orig_path(upload.hash(), "jpg"), false},
          {"an original of no photo from before", older, false},
          {"a web copy of no photo", cfg.web_path(old), false},
          {"a thumbnail of no photo", cfg.thumb_path(old), false},
          {"a name that is not the store's", data / "web" / "IMG_0001.jpg", true},
          {"a freed original", cfg.orig_path(freed, "webp"), false},
          {"a freed web copy", cfg.web_path(freed), false},
      };
    }
    // The crash: the lock file says running.
    put_text(lock_file(data), "running 1\n");
    if (c.lock_time) fs::last_write_time(lock_file(data), *c.lock_time);

    TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
    EXPECT_EQ(set_aside_files(data), aside) << "set aside before the server answers";
    EXPECT_TRUE(wait_until([&] { return query_int(srv, "SELECT COUNT(*) FROM store_removals") == 0; }));
    for (const Stored& s : stored) EXPECT_EQ(fs::exists(s.path), s.stays) << s.what;
    EXPECT_TRUE(temporaries(data).empty());
  }
}

TEST(DataFolder, ADatabasePutBackFromABackupAfterACrashLosesNoOriginal) {
  // The photographer puts an older copy of the database back after a crash: the originals of the
  // photos uploaded since then are named by no photo, and must stay on the disk.
  TempDir dir;
  const fs::path data = dir.path() / "data", backup = dir.path() / "backup.db";
  std::map<std::string, std::string> later;
  {
    TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
    const TestEvent event = insert_event(srv);
    for (uint32_t n : {1, 2}) {
      auto r = run_sync(photos::ingest(srv.state(), event.id, "p.jpg", received_file(srv, tiny_jpeg(n))));
      ASSERT_TRUE(r.ok()) << r.error().full();
    }
    sql_exec(srv, "VACUUM INTO '" + backup.string() + "'");
    for (uint32_t n : {3, 4, 5}) {
      const std::string content = tiny_jpeg(n);
      auto r = run_sync(photos::ingest(srv.state(), event.id, "p.jpg", received_file(srv, content)));
      ASSERT_TRUE(r.ok()) << r.error().full();
      later[blake3_of(Bytes(content.begin(), content.end())) + ".jpg"] = content;
    }
  }
  put_text(lock_file(data), "running 1\n");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data / (std::string("zelvora.db") + suffix));
  fs::copy_file(backup, data / "zelvora.db");

  TestServer srv(TestServerOptions{data, std::nullopt, std::nullopt});
  EXPECT_EQ(query_int(srv, "SELECT COUNT(*) FROM photos"), 2);
  EXPECT_EQ(set_aside_files(data), later);
}

}  // namespace
