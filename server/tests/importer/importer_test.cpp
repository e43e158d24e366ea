// The folder importer: which files are candidates and in what order, what a scan stores, inserts,
// skips and prints, the recursive watch and the watch task, and the event an import folder feeds.
#include "server/importer/importer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "server/importer/watch.hpp"
#include "server/pipeline/worker.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/image/image.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/util/crypto.hpp"
#include "server/util/error.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::importer {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::DiagCapture;
using testing::LocalState;
using testing::run_sync;
using testing::wait_until;

void touch(const fs::path& p, const Bytes& bytes = {'x'}) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, bytes);
}

// A file of `size` bytes that takes no room on disk (zeros).
void sparse_file(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(p.lexically_relative(base).string());
  return out;
}

// Every file below the originals store (temporary files included).
std::vector<fs::path> stored_files(const Config& config) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(config.data_dir / "originals"))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// ---- candidates ----

TEST(Collect, KeepsPhotoFilesInComponentOrder) {
  zelvora_test::TempDir tmp;
  const fs::path root = tmp / "in";
  for (const char* name : {"a/b.jpg", "a-b.jpg", "IMG_0001.JPG", "x.WebP", "p.png", "q.jpeg", "deep/1/2/3/4/5/z.jpg",
                           // not candidates
                           ".IMG_0001.jpg", "._IMG_0001.jpg", "c.heic", "d.gif", "noext", "jpg", "e.jpg.txt"})
    touch(root / name);
  touch(root / "\xff\xfe.jpg");  // not UTF-8
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink(root / "p.png", root / "link.jpg");
  fs::create_directories(tmp / "elsewhere");
  touch(tmp / "elsewhere" / "outside.jpg");
  fs::create_directory_symlink(tmp / "elsewhere", root / "linked-folder");

  const std::vector<std::string> expected = {"IMG_0001.JPG", "a/b.jpg", "a-b.jpg", "deep/1/2/3/4/5/z.jpg",
                                             "p.png",        "q.jpeg",  "x.WebP"};
  EXPECT_EQ(relative(collect(root), root), expected);

  // The folder itself may be a link; it is followed.
  fs::create_directory_symlink(root, tmp / "root-link");
  EXPECT_EQ(relative(collect(tmp / "root-link"), tmp / "root-link"), expected);

  EXPECT_TRUE(collect(tmp / "missing").empty());
  EXPECT_TRUE(collect(root / "p.png").empty());
}

// Removes `name` below the folder `dir` refers to, whatever its depth: every step is relative to
// an open folder, so paths longer than the system takes are no obstacle.
void remove_below(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = ::fdopendir(fd);
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back({n, e->d_type == DT_DIR});
    }
    for (const auto& [n, is_dir] : entries) {
      if (is_dir) remove_below(::dirfd(d), n.c_str());
      else ::unlinkat(::dirfd(d), n.c_str(), 0);
    }
    ::closedir(d);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

TEST(Collect, AFolderThatCannotBeOpenedIsLeftOut) {
  // A folder whose path is longer than the system takes cannot be opened by anyone, the superuser
  // included (file permissions do not bind the superuser).
  zelvora_test::TempDir tmp;
  touch(tmp / "a.jpg");
  touch(tmp / "z.jpg");
  const std::string long_name(255, 'd');
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int depth = 0; depth < 20; ++depth) {  // 20 x 256 bytes: past the 4096 of PATH_MAX
    ASSERT_EQ(::mkdirat(dir, long_name.c_str(), 0755), 0);
    const int next = ::openat(dir, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(dir = next, 0);
  }
  const int photo = ::openat(dir, "b.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(photo, 0);
  ASSERT_EQ(::write(photo, "x", 1), 1);
  ::close(photo);
  ::close(dir);

  EXPECT_EQ(relative(collect(tmp.path()), tmp.path()), (std::vector<std::string>{"a.jpg", "z.jpg"}));

  dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_below(dir, long_name.c_str());
  ::close(dir);
}

// ---- scans ----

struct ScanRow {
  std::string filename, ext, hash, status, face_status;
  int64_t bytes, created_at;
};

std::vector<ScanRow> rows_of(LocalState& ls, const std::string& event_id) {
  std::vector<ScanRow> out;
  for (auto& r : ls.query("SELECT filename, ext, orig_hash, status, face_status, bytes, created_at FROM photos "
                          "WHERE event_id=?1 ORDER BY created_at, id",
                          {event_id}))
    out.push_back({*r.text(0), *r.text(1), *r.text(2), *r.text(3), *r.text(4), *r.i64(5), *r.i64(6)});
  return out;
}

TEST(Scan, StoresInsertsSkipsAndReports) {
  LocalState ls;
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  const Bytes jpg = testing::jpeg_file(40, 30, 1);
  const Bytes png = testing::png_file(20, 20, 2);
  const Bytes webp = testing::webp_file(24, 16, 3);
  touch(in / "a" / "first.jpg", jpg);
  touch(in / "b.PNG", png);
  touch(in / "c.webp", webp);
  touch(in / "same-as-first.jpg", jpg);  // same content, later in path order
  touch(in / "empty.jpg", {});
  touch(in / "corrupt.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'});
  sparse_file(in / "huge.jpg", off_t(photos::kMaxPhotoBytes) + 1);
  const std::string ev = ls.add_event();

  DiagCapture diag;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_sync(import_dir(ls.state(), ev, in)).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "  \u2191 imported 4/7 file(s) from " + in.string() + "\n");

  auto rows = rows_of(ls, ev);
  ASSERT_EQ(rows.size(), 4u);
  // Path order: a/first.jpg, b.PNG, c.webp, corrupt.jpg — created_at rising in that order.
  EXPECT_EQ(rows[0].filename, "first.jpg");
  EXPECT_EQ(rows[1].filename, "b.PNG");
  EXPECT_EQ(rows[2].filename, "c.webp");
  EXPECT_EQ(rows[3].filename, "corrupt.jpg");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].created_at, rows[i].created_at);
  EXPECT_EQ(rows[0].ext, "jpg");
  EXPECT_EQ(rows[1].ext, "png");
  EXPECT_EQ(rows[2].ext, "webp");
  EXPECT_EQ(rows[1].bytes, int64_t(png.size()));
  for (auto& r : rows) {
    EXPECT_EQ(r.status, "queued");
    EXPECT_EQ(r.face_status, "queued");
    EXPECT_EQ(testing::read_file(ls.config().orig_path(r.hash, r.ext)).size(), size_t(r.bytes));
  }
  EXPECT_EQ(rows[0].hash, testing::blake3_of(jpg));
  EXPECT_EQ(testing::read_file(ls.config().orig_path(rows[2].hash, "webp")), webp);
  // Only the four originals: no temporary file left behind.
  EXPECT_EQ(stored_files(ls.config()).size(), 4u);
  EXPECT_TRUE(run_sync(ls.state()->wake.wait_for(std::chrono::milliseconds(0))));

  // Exactly one report: the file over the limit (the empty file is passed over silently).
  auto skips = diag.matching("skip ");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0], "skip huge.jpg: Invalid(\"huge.jpg ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด\")");
  EXPECT_EQ(diag.events()[0].level, zelvora::diag::Level::Warning);
  EXPECT_EQ(diag.events()[0].target, "zelvora_server::importer");

  // A second scan finds nothing new and prints nothing; two new files among old ones say 2/9.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_sync(import_dir(ls.state(), ev, in)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  touch(in / "new1.jpg", testing::jpeg_file(8, 8, 11));
  touch(in / "new2.jpg", testing::jpeg_file(8, 8, 12));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_sync(import_dir(ls.state(), ev, in)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  \u2191 imported 2/9 file(s) from " + in.string() + "\n");
  EXPECT_EQ(rows_of(ls, ev).size(), 6u);
}

TEST(Scan, FileOfExactlyTheLimitIsImported) {
  testing::MemoryDir mem;  // the store's copy of 400 MiB need not wait for a disk
  LocalState ls(mem / "data");
  const fs::path in = mem / "in";
  fs::create_directories(in);
  sparse_file(in / "limit.jpg", off_t(photos::kMaxPhotoBytes));
  const std::string ev = ls.add_event();
  DiagCapture diag;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_sync(import_dir(ls.state(), ev, in)).ok());
  ::testing::internal::GetCapturedStdout();
  auto rows = rows_of(ls, ev);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bytes, int64_t(photos::kMaxPhotoBytes));
  EXPECT_EQ(fs::file_size(ls.config().orig_path(rows[0].hash, "jpg")), photos::kMaxPhotoBytes);
  EXPECT_TRUE(diag.matching("skip").empty());
}

TEST(Scan, SameContentInTwoEventsSharesOneOriginal) {
  LocalState ls;
  zelvora_test::TempDir tmp;
  touch(tmp / "one" / "p.jpg", testing::jpeg_file(16, 16, 5));
  touch(tmp / "two" / "renamed.jpg", testing::jpeg_file(16, 16, 5));
  const std::string a = ls.add_event(), b = ls.add_event();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_sync(import_dir(ls.state(), a, tmp / "one")).ok());
  EXPECT_TRUE(run_sync(import_dir(ls.state(), b, tmp / "two")).ok());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows_of(ls, a).size(), 1u);
  ASSERT_EQ(rows_of(ls, b).size(), 1u);
  EXPECT_EQ(rows_of(ls, b)[0].filename, "renamed.jpg");
  EXPECT_EQ(rows_of(ls, a)[0].hash, rows_of(ls, b)[0].hash);
  EXPECT_EQ(stored_files(ls.config()).size(), 1u);
}

TEST(Scan, DeletedPhotoReturnsAndADeletedEventStopsTheImport) {
  LocalState ls;
  zelvora_test::TempDir tmp;
  touch(tmp / "p1.jpg", testing::jpeg_file(16, 16, 1));
  touch(tmp / "p2.jpg", testing::jpeg_file(16, 16, 2));
  const std::string ev = ls.add_event();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(import_dir(ls.state(), ev, tmp.path())).ok());
  ls.exec("DELETE FROM photos WHERE filename='p1.jpg'");
  ASSERT_TRUE(run_sync(import_dir(ls.state(), ev, tmp.path())).ok());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("imported 1/2 file(s)"), std::string::npos);
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1 AND filename='p1.jpg' AND status='queued'", {ev}), 1);

  // The event goes, and with it its rows and (as the event editor does) its files: the scan stores
  // nothing again and says why.
  ls.exec("DELETE FROM events WHERE id=?1", {ev});
  fs::remove_all(ls.dir() / "originals");
  DiagCapture diag;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(import_dir(ls.state(), ev, tmp.path())).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  \u2717 no longer importing from " + tmp.path().string() + ": its event was deleted\n");
  EXPECT_TRUE(diag.matching("skip ").empty());
  EXPECT_FALSE(fs::exists(ls.dir() / "originals"));
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM photos"), 0);
}

TEST(Scan, StoreFailureIsReportedAsIoError) {
  LocalState ls;
  zelvora_test::TempDir tmp;
  const Bytes jpg = testing::jpeg_file(16, 16, 9);
  touch(tmp / "p.jpg", jpg);
  // A file where the hash's folder should be makes the store fail.
  const fs::path folder = ls.config().orig_path(testing::blake3_of(jpg), "jpg").parent_path();
  touch(folder, {'x'});
  const std::string ev = ls.add_event();
  DiagCapture diag;
  ASSERT_TRUE(run_sync(import_dir(ls.state(), ev, tmp.path())).ok());
  auto skips = diag.matching("skip p.jpg: ");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].rfind("skip p.jpg: Io(\"", 0), 0u) << skips[0];
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM photos"), 0);
}

TEST(Scan, TenThousandFiles) {
  testing::MemoryDir mem;  // the point is the scan, not the disk's flushes
  LocalState ls(mem / "data");
  const fs::path in = mem / "in";
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(in / ("d" + std::to_string(d)));
    for (int i = 0; i < 1000; ++i) {
      std::string s = "photo " + std::to_string(d) + "/" + std::to_string(i);
      testing::write_file(in / ("d" + std::to_string(d)) / ("IMG_" + std::to_string(i) + ".jpg"), Bytes(s.begin(), s.end()));
    }
  }
  const std::string ev = ls.add_event();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(import_dir(ls.state(), ev, in)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  \u2191 imported 10000/10000 file(s) from " + in.string() + "\n");
  EXPECT_EQ(ls.count("SELECT COUNT(DISTINCT orig_hash) FROM photos WHERE event_id=?1", {ev}), 10000);
}

// ---- the watch ----

TEST(FolderWatch, ChangesTickReadsDoNotAndNewFoldersAreWatched) {
  zelvora_test::TempDir tmp;
  const fs::path root = tmp / "w";
  touch(root / "sub" / "old.jpg");
  fs::create_directories(tmp / "outside");
  std::atomic<int> ticks{0};
  auto w = FolderWatch::start(root, [&] { ++ticks; });
  ASSERT_TRUE(w.ok()) << w.error().full();
  FolderWatch& watch = **w;
  EXPECT_EQ(watch.watched_count(), 2u);

  // Reading every file, as a scan does, is no change.
  (void)collect(root);
  (void)testing::read_file(root / "sub" / "old.jpg");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ticks.load(), 0);

  touch(root / "sub" / "new.jpg");
  EXPECT_TRUE(wait_until([&] { return ticks > 0; }, std::chrono::seconds(5)));

  // What the watch saw of a file's writing: open while its writer holds it, closed after; nothing
  // of a file untouched since the watch began.
  const fs::path held = root / "sub" / "held.jpg";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return watch.writing(held) == FolderWatch::Writing::Open; }, std::chrono::seconds(5)));
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return watch.writing(held) == FolderWatch::Writing::Closed; }, std::chrono::seconds(5)));
  EXPECT_EQ(watch.writing(root / "sub" / "old.jpg"), FolderWatch::Writing::Unknown);
  fs::rename(held, root / "sub" / "moved.jpg");
  EXPECT_TRUE(
      wait_until([&] { return watch.writing(held) == FolderWatch::Writing::Unknown; }, std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until([&] { return watch.writing(root / "sub" / "moved.jpg") == FolderWatch::Writing::Closed; },
                         std::chrono::seconds(5)));

  // A folder tree made in one go is watched down to its leaves, and a link is not followed.
  fs::create_directories(root / "n1" / "n2" / "n3");
  fs::create_directory_symlink(tmp / "outside", root / "link");
  EXPECT_TRUE(wait_until([&] { return watch.watched_count() == 5; }, std::chrono::seconds(5)));
  ticks = 0;
  touch(root / "n1" / "n2" / "n3" / "deep.jpg");
  // Created, written, closed: every tick of it is in before the count starts again.
  EXPECT_TRUE(wait_until([&] { return ticks >= 3; }, std::chrono::seconds(5)));
  ticks = 0;
  touch(tmp / "outside" / "x.jpg");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ticks.load(), 0);

  // A renamed folder keeps being watched under its new name, with what is made in it later.
  fs::rename(root / "n1", root / "m1");
  fs::create_directories(root / "m1" / "n2" / "later");
  EXPECT_TRUE(wait_until([&] { return watch.watched_count() == 6; }, std::chrono::seconds(5)));
  ticks = 0;
  touch(root / "m1" / "n2" / "later" / "y.jpg");
  EXPECT_TRUE(wait_until([&] { return ticks > 0; }, std::chrono::seconds(5)));

  // A folder removed while watched drops out; removing the root itself is one more change.
  fs::remove_all(root / "m1");
  EXPECT_TRUE(wait_until([&] { return watch.watched_count() == 2; }, std::chrono::seconds(5)));
  ticks = 0;
  fs::remove_all(root);
  EXPECT_TRUE(wait_until([&] { return ticks > 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until([&] { return watch.watched_count() == 0; }, std::chrono::seconds(5)));
}

TEST(FolderWatch, MissingFolderCannotBeWatched) {
  zelvora_test::TempDir tmp;
  auto w = FolderWatch::start(tmp / "missing", [] {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "No such file or directory");
}

// ---- the watch task ----
//
// Each test runs its watch task (and any worker) in the task group of its own state, with the
// timings shortened, and stops the group before it ends; the tests wait for what the task does
// (rows, lines, diagnostics), never for a length of time.

using namespace std::chrono_literals;

// The timings of the watch tests: a short quiet period, no settle time for files that were
// complete before the task began, and no periodic rescan within a test. Each test lengthens what
// its case is about.
WatchOptions quick() {
  WatchOptions o;
  o.quiet_period = 30ms;
  o.rescan_interval = 1h;
  o.settle_time = 0ms;
  o.settle_time_while_open = 0ms;
  o.held_open_quiet = 1h;
  o.held_open_recheck = 10ms;
  return o;
}

// Cancels the tasks of a state and waits for them when the test ends, however it ends.
class TasksStop {
 public:
  explicit TasksStop(StatePtr state) : state_(std::move(state)) {}
  ~TasksStop() { now(); }
  void now() {
    state_->tasks.cancel();
    run_sync(state_->tasks.join());
  }

 private:
  StatePtr state_;
};

// Standard output sent to a file while it lives, readable at any moment: the watch task's lines,
// waited for as they come.
class StdoutTap {
 public:
  StdoutTap() : file_(dir_ / "stdout.txt") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // GoogleTest's own lines of a failure went to the file too: they are shown after all.
  ~StdoutTap() {
    const std::string seen = text();
    ::dup2(saved_, 1);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::fwrite(seen.data(), 1, seen.size(), stdout);
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  zelvora_test::TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

std::string watching_line(const fs::path& in) {
  return "  \u25C9 watching folder " + in.string() + " (new photos are ingested automatically)\n";
}
std::string imported_line(const fs::path& in, const std::string& counts) {
  return "  \u2191 imported " + counts + " file(s) from " + in.string() + "\n";
}

TEST(WatchTask, ImportsWhatArrivesAndSurvivesARemovedFolder) {
  LocalState ls;
  StdoutTap out;
  TasksStop stop(ls.state());
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  touch(in / "first.jpg", testing::jpeg_file(16, 16, 1));
  touch(in / "sub" / "keep.jpg", testing::jpeg_file(16, 16, 2));
  const std::string ev = ls.add_event();
  auto rows = [&] { return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1", {ev}); };

  // Files that nothing has touched for the settle time (none here) are complete at the first scan,
  // whose line comes before the watching line.
  start(ls.state(), ev, in, quick());
  ASSERT_TRUE(wait_until([&] { return out.has(watching_line(in)); }));
  EXPECT_EQ(out.text(), imported_line(in, "2/2") + watching_line(in));
  EXPECT_EQ(rows(), 2);

  // A photo in a folder made after the watch began.
  touch(in / "later" / "a" / "new.jpg", testing::jpeg_file(16, 16, 3));
  EXPECT_TRUE(wait_until([&] { return rows() == 3; }));
  // A watched folder removed, then a new photo elsewhere.
  fs::remove_all(in / "sub");
  fs::remove_all(in / "later");
  touch(in / "after.jpg", testing::jpeg_file(16, 16, 4));
  EXPECT_TRUE(wait_until([&] { return rows() == 4; }));
}

TEST(WatchTask, PhotosCompletedDuringALongBurstAreTakenInBeforeItEnds) {
  // A card being copied keeps the folder busy without a quiet moment: the photos closed so far are
  // imported while it goes on, and the rescan after it reports the burst once.
  LocalState ls;
  StdoutTap out;
  TasksStop stop(ls.state());
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  fs::create_directories(in);
  // A photo there before the task starts: its row shows that the first scan is over.
  touch(in / "IMG_0000.jpg", testing::jpeg_file(16, 16, 30));
  const std::string ev = ls.add_event();
  auto rows = [&] { return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1", {ev}); };
  WatchOptions options = quick();
  // Long beside the pauses of this test (the busy writer's 20 ms, the 200 ms between IMG_0003's
  // close and the rest of it), so that their order is not left to the machine's load; that pause
  // in turn is long beside the task's reaction to a tick, so that a task taking a closed file
  // without waiting for it to go quiet would take the half.
  options.quiet_period = 1s;
  start(ls.state(), ev, in, options);
  ASSERT_TRUE(wait_until([&] { return out.has(watching_line(in)); }));

  std::atomic<bool> stopping{false};
  std::thread busy([&] {
    // Changes every 20 ms, well inside the quiet period, to a file that is not a photo.
    for (int i = 0; !stopping.load(); ++i) {
      testing::write_file(in / "copy-log.txt", Bytes(size_t(i % 7 + 1), 'x'));
      std::this_thread::sleep_for(20ms);
    }
  });
  touch(in / "IMG_0001.jpg", testing::jpeg_file(16, 16, 31));
  // Moved in whole, as a copy tool that writes under a temporary name does.
  touch(tmp / "staging" / "IMG_0002.jpg", testing::jpeg_file(16, 16, 32));
  fs::rename(tmp / "staging" / "IMG_0002.jpg", in / "IMG_0002.jpg");
  // Closed and opened again at once to be finished, as a writer that adds its metadata last does:
  // only the whole file becomes a photo.
  const Bytes third = testing::jpeg_file(64, 48, 33);
  const size_t half = third.size() / 2;
  testing::write_file(in / "IMG_0003.jpg", Bytes(third.begin(), third.begin() + ptrdiff_t(half)));
  std::this_thread::sleep_for(200ms);
  {
    std::ofstream rest(in / "IMG_0003.jpg", std::ios::binary | std::ios::app);
    rest.write(reinterpret_cast<const char*>(third.data() + half), std::streamsize(third.size() - half));
  }
  auto whole = [&] { return ls.count("SELECT COUNT(*) FROM photos WHERE orig_hash=?1", {util::blake3_hex(third)}); };
  const bool during = wait_until([&] { return rows() >= 4 && whole() == 1; });
  stopping.store(true);
  busy.join();
  EXPECT_TRUE(during) << "imported while the burst went on: " << rows();
  // The rescan after the burst reports it once, the burst's photos with its own (none).
  ASSERT_TRUE(wait_until([&] { return out.has(imported_line(in, "3/4")); })) << out.text();
  EXPECT_EQ(whole(), 1);
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(out.text(), imported_line(in, "1/1") + watching_line(in) + imported_line(in, "3/4"));
}

TEST(WatchTask, PhotosCompletedTogetherDuringABurstAreTakenInPathOrder) {
  // Two names of one photo finished in the opposite order to their paths, while a burst goes on:
  // the photo is named after the first in path order, as a scan names it. Both names are one file,
  // unchanged since the second was made, so they become quiet together and are taken together.
  LocalState ls;
  StdoutTap out;
  TasksStop stop(ls.state());
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  fs::create_directories(in / "a");
  const std::string ev = ls.add_event();
  auto named = [&](const std::string& name) {
    return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1 AND filename=?2", {ev, name});
  };
  WatchOptions options = quick();
  options.quiet_period = 200ms;  // long beside the busy writer's 20 ms
  start(ls.state(), ev, in, options);
  ASSERT_TRUE(wait_until([&] { return out.has(watching_line(in)); }));

  std::atomic<bool> stopping{false};
  std::thread busy([&] {
    for (int i = 0; !stopping.load(); ++i) {  // changes well inside the quiet period
      testing::write_file(in / "copy-log.txt", Bytes(size_t(i % 7 + 1), 'x'));
      std::this_thread::sleep_for(20ms);
    }
  });
  const Bytes photo = testing::jpeg_file(32, 24, 51);
  const fs::path later = in / "a-b.jpg", first = in / "a" / "b.jpg";  // "a/b.jpg" comes first
  const int fd_later = ::open(later.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd_later, 0);
  EXPECT_EQ(::write(fd_later, photo.data(), photo.size()), ssize_t(photo.size()));
  ASSERT_EQ(::link(later.c_str(), first.c_str()), 0);
  const int fd_first = ::open(first.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd_first, 0);
  ::close(fd_later);
  ::close(fd_first);
  const bool taken = wait_until([&] { return named("b.jpg") + named("a-b.jpg") == 1; });
  stopping.store(true);
  busy.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(named("b.jpg"), 1);
  EXPECT_EQ(named("a-b.jpg"), 0);
}

TEST(WatchTask, AFileHeldOpenForWritingIsTakenOnceQuietAndItsRescansBackOff) {
  // A writer that never closes its file: it is left alone at first, taken once it has gone
  // unchanged for the quiet time (shortened here), and the rescans for it are spaced out further
  // each time instead of coming at the first interval again and again.
  LocalState ls;
  StdoutTap out;
  TasksStop stop(ls.state());
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  fs::create_directories(in);
  const Bytes photo = testing::jpeg_file(16, 16, 61);
  const fs::path file = in / "IMG_0001.jpg";
  const int writer = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(::write(writer, photo.data(), photo.size()), ssize_t(photo.size()));
  const std::string ev = ls.add_event();
  auto rows = [&] { return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1", {ev}); };

  DiagCapture diag;
  auto rescans = [&] { return diag.matching("rescan " + in.string()).size(); };
  WatchOptions options = quick();
  options.held_open_quiet = 500ms;
  options.held_open_recheck = 10ms;
  start(ls.state(), ev, in, options);
  // Left to its writer by the first scan, taken by a later one: the line of the scan that took it
  // comes after the watching line.
  ASSERT_TRUE(wait_until([&] { return out.has(imported_line(in, "1/1")); })) << out.text();
  EXPECT_EQ(out.text(), watching_line(in) + imported_line(in, "1/1"));
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM photos WHERE orig_hash=?1", {util::blake3_hex(photo)}), 1);
  // Every 10 ms for 500 ms would be some 50 rescans; doubling the wait each time makes about 6.
  const size_t until_taken = rescans();
  EXPECT_GE(until_taken, 2u);
  EXPECT_LE(until_taken, 10u);
  // Taken, it brings no rescan forward any more: the next one comes with the next change. A
  // change to a file that is no photo makes one rescan; a look brought forward would come within
  // the held-open quiet time after it, which the test lets pass before it stops the task.
  touch(in / "notes.txt");
  ASSERT_TRUE(wait_until([&] { return rescans() == until_taken + 1; }));
  std::this_thread::sleep_for(options.held_open_quiet + 100ms);
  stop.now();
  EXPECT_EQ(rescans(), until_taken + 1);
  EXPECT_EQ(rows(), 1);
  ::close(writer);
}

TEST(WatchTask, RescansReadOnlyNewOrChangedFilesYetDeletedPhotosComeBack) {
  // The watch task remembers the hash of each file it took in while the file keeps its size and
  // times: its rescans do not read those again, but still offer them to the store.
  auto bytes_read = [] {  // by this process so far
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return uint64_t(0);
  };
  auto noise = [](uint32_t seed) {  // any bytes will do: the store does not decode
    std::mt19937 gen(seed);
    Bytes b(size_t(4) << 20);
    for (auto& x : b) x = uint8_t(gen());
    return b;
  };
  LocalState ls;
  StdoutTap out;
  TasksStop stop(ls.state());
  DiagCapture diag;
  zelvora_test::TempDir tmp;
  const fs::path in = tmp / "inbox";
  for (uint32_t i = 0; i < 4; ++i) touch(in / ("big-" + std::to_string(i) + ".jpg"), noise(i));
  const std::string ev = ls.add_event();
  auto rows = [&] { return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1", {ev}); };
  auto rows_of = [&](const Bytes& b) {
    return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1 AND orig_hash=?2", {ev, util::blake3_hex(b)});
  };
  auto rescans = [&] { return diag.matching("rescan " + in.string()).size(); };
  start(ls.state(), ev, in, quick());  // no settle time: complete at the first scan
  ASSERT_TRUE(wait_until([&] { return out.has(watching_line(in)); }));
  ASSERT_EQ(rows(), 4);

  // A new photo sets off a rescan; the 16 MB already taken in are not read again. A photo that
  // comes after the rescan has begun ("zz" last in path order) is taken in only once the rescan
  // has gone past the others.
  const uint64_t before = bytes_read();
  touch(in / "new.jpg", testing::jpeg_file(16, 16, 41));
  ASSERT_TRUE(wait_until([&] { return rows() == 5 && rescans() >= 1; }));
  touch(in / "zz-after.jpg", testing::jpeg_file(16, 16, 43));
  ASSERT_TRUE(wait_until([&] { return rows() == 6; }));
  EXPECT_LT(bytes_read() - before, uint64_t(4) << 20);

  // A photo deleted with its original comes back at the next rescan, stored again from its file.
  const Bytes first = noise(0);
  const std::string hash = util::blake3_hex(first);
  ls.exec("DELETE FROM photos WHERE orig_hash=?1", {hash});
  fs::remove(ls.config().orig_path(hash, "jpg"));
  touch(in / "newer.jpg", testing::jpeg_file(16, 16, 42));
  EXPECT_TRUE(wait_until([&] { return rows_of(first) == 1; }));
  EXPECT_EQ(testing::read_file(ls.config().orig_path(hash, "jpg")), first);

  // A file rewritten in place with other bytes of the same size is read again.
  const Bytes other = noise(9);
  testing::write_file(in / "big-1.jpg", other);
  EXPECT_TRUE(wait_until([&] { return rows_of(other) == 1; }));
}

TEST(WatchTask, AFileWrittenInPiecesBecomesOneReadyPhoto) {
  // As a card reader or a camera on a cable writes: one file, in pieces, with pauses longer than
  // the watch's quiet period between them, and then the workers make it a ready photo.
  const Bytes photo = testing::jpeg_file(640, 480, 21);
  const std::string whole_hash = util::blake3_hex(photo);
  WatchOptions options = quick();
  options.quiet_period = 20ms;
  options.settle_time = 100ms;
  options.settle_time_while_open = 100ms;
  options.held_open_quiet = 1h;  // the writer holds the file to the end
  struct Case {
    const char* name;
    bool begun_before_start;  // the first scan finds the file half-written
    int first_pause_ms;       // longer than the settle time: only the open writer tells it is not done
  } cases[] = {{"written while watched", false, 60}, {"begun before the watch started", true, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState ls;
    StdoutTap out;
    TasksStop stop(ls.state());
    zelvora_test::TempDir tmp;
    const fs::path in = tmp / "inbox";
    fs::create_directories(in);
    const std::string ev = ls.add_event();
    auto count = [&](const std::string& where, const std::string& param = "") {
      std::vector<db::Value> params{ev};
      if (!param.empty()) params.push_back(param);
      return ls.count("SELECT COUNT(*) FROM photos WHERE event_id=?1" + where, std::move(params));
    };
    auto begin = [&] {
      pipeline::start(ls.state());
      start(ls.state(), ev, in, options);
    };
    if (!c.begun_before_start) {
      begin();
      // A photo dropped in whole shows that the watch is at work.
      touch(in / "sentinel.jpg", testing::jpeg_file(16, 16, 22));
      ASSERT_TRUE(wait_until([&] { return count("") == 1; }));
    }

    const fs::path file = in / "IMG_0001.jpg";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto write_piece = [&](size_t from, size_t to) {
      EXPECT_EQ(::write(fd, photo.data() + from, to - from), ssize_t(to - from));
    };
    const size_t third = photo.size() / 3;
    write_piece(0, third);
    if (c.begun_before_start) begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.first_pause_ms));
    write_piece(third, 2 * third);
    std::this_thread::sleep_for(150ms);
    write_piece(2 * third, photo.size());
    ::close(fd);

    const int64_t others = c.begun_before_start ? 0 : 1;
    EXPECT_TRUE(wait_until([&] { return count(" AND status = 'ready'") == others + 1; }));
    EXPECT_EQ(count(" AND orig_hash = ?2 AND status = 'ready'", whole_hash), 1);
    EXPECT_EQ(count(" AND status = 'failed'"), 0);
    EXPECT_EQ(count(""), others + 1);
  }
}

TEST(WatchTask, UnwatchableFolderIsReportedAndTheTaskEnds) {
  LocalState ls;
  zelvora_test::TempDir tmp;
  const fs::path missing = tmp / "missing";
  DiagCapture diag;
  ::testing::internal::CaptureStdout();
  run_sync(watch_folder(ls.state(), ls.add_event(), missing));  // returns: the task ended
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  \u25C9 watching folder " + missing.string() + " (new photos are ingested automatically)\n");
  auto errs = diag.matching("cannot watch ");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "cannot watch " + missing.string() + ": No such file or directory");
}

TEST(WatchTask, AFolderWhoseEventIsDeletedIsFedNoMore) {
  // Deleted before the task starts, or in the middle of a scan, right before a file's insert: the
  // task says so once and ends, and no original stays behind.
  for (bool mid_scan : {false, true}) {
    SCOPED_TRACE(mid_scan ? "during a scan" : "before the task");
    std::string ev;
    std::optional<fs::path> db_file;
    std::optional<testing::SqlHook> hook;
    if (mid_scan) {
      hook.emplace(testing::SqlHook::When::Start, "INSERT INTO photos(id, event_id", [&] {
        auto c = db::Conn::open(*db_file);
        if (c) (void)(*c)->exec("DELETE FROM events WHERE id = ?1", {ev});
      });
    }
    LocalState ls;
    StdoutTap out;
    TasksStop stop(ls.state());
    db_file = ls.config().db_path();
    zelvora_test::TempDir tmp;
    touch(tmp / "p1.jpg", testing::jpeg_file(16, 16, 1));
    touch(tmp / "p2.jpg", testing::jpeg_file(16, 16, 2));
    ev = ls.add_event();
    if (!mid_scan) ls.exec("DELETE FROM events WHERE id=?1", {ev});

    DiagCapture diag;
    // The task ends on its own: its group empties before anyone cancels it.
    start(ls.state(), ev, tmp.path(), quick());
    auto ended = boost::asio::co_spawn(zelvora::rt::executor(), ls.state()->tasks.join(), boost::asio::use_future);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(ls.state()->tasks.cancelled());
    const std::string text = out.text();
    const std::string line = "  \u2717 no longer importing from " + tmp.path().string() + ": its event was deleted\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_TRUE(diag.matching("skip ").empty());
    EXPECT_TRUE(stored_files(ls.config()).empty());
    if (hook) EXPECT_TRUE(hook->fired());
  }
}

// ---- the event of an import folder ----

TEST(ResolveImportEvent, SelectorsFindEventsAndUnknownOnesFail) {
  LocalState ls;
  const std::string by_slug = ls.add_event(true, "abc-1234");
  const std::string other = ls.add_event(true, "other");
  auto resolve = [&](std::optional<std::string> sel) {
    return run_sync(resolve_import_event(ls.state(), "/photos/x", std::move(sel)));
  };
  EXPECT_EQ(*resolve(other), other);
  EXPECT_EQ(*resolve("ABC-1234"), by_slug);
  EXPECT_EQ(*resolve("abc-1234"), by_slug);
  auto missing = resolve("Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "ไม่พบงาน 'Nope' — สร้างก่อนที่หน้า /admin หรือตั้งชื่อใหม่ด้วย --event <id หรือ slug>");
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM events"), 2);

  // A lookup that fails is that failure, not an event that does not exist.
  ls.exec("UPDATE events SET face_enabled = 'yes' WHERE id = ?1", {other});
  auto failed = resolve(other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), zelvora::ErrorKind::Database);
}

TEST(ResolveImportEvent, WithoutSelectorANewEventIsTitledAfterTheFolder) {
  LocalState ls;
  struct Case {
    std::string folder, title, slug_base;
  } cases[] = {
      {"/photos/Smith Wedding", "Smith Wedding", "smith-wedding-"},
      {"/photos/Smith Wedding/", "Smith Wedding", "smith-wedding-"},
      {"/photos/งานแต่งสมชาย", "งานแต่งสมชาย", "event-"},
      {"/photos/\xff\xfe", "งานแต่งของฉัน", "event-"},
      {"/", "งานแต่งของฉัน", "event-"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto id = run_sync(resolve_import_event(ls.state(), c.folder, std::nullopt));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(id.ok()) << c.folder << ": " << id.error().full();
    auto row = ls.query("SELECT title, slug, partner_a, pin, face_enabled, length(upload_token) FROM events WHERE id=?1",
                        {*id});
    ASSERT_EQ(row.size(), 1u);
    const std::string slug = *row[0].text(1);
    EXPECT_EQ(*row[0].text(0), c.title) << c.folder;
    EXPECT_EQ(slug.rfind(c.slug_base, 0), 0u) << slug;
    EXPECT_EQ(slug.size(), c.slug_base.size() + 4) << slug;
    EXPECT_EQ(*row[0].text(2), "");
    EXPECT_EQ(*row[0].text(3), "");
    EXPECT_EQ(*row[0].i64(4), 1);
    EXPECT_EQ(*row[0].i64(5), 64);
    EXPECT_EQ(out, "  \u2713 สร้างงานใหม่จากโฟลเดอร์: " + c.title + " \u2192 slug: " + slug + "\n");
  }
  // A folder that already has an event still gets a new one.
  ::testing::internal::CaptureStdout();
  auto again = run_sync(resolve_import_event(ls.state(), "/photos/Smith Wedding", std::nullopt));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM events WHERE title='Smith Wedding'"), 3);
}

}  // namespace
}  // namespace zelvora_server::importer
