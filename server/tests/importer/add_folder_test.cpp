// Import folders of a running server: the one given at start and those added later, each into the
// server whose state it is given.
#include <gtest/gtest.h>

#include "server/app/server.hpp"
#include "server/importer/importer.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/tests/support/test_server.hpp"

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;
using testing::wait_until;

int64_t count(testing::TestServer& srv, const std::string& sql, std::vector<db::Value> params = {}) {
  auto rows = srv.state()->pool->with_conn([&](db::Conn& c) { return c.query(sql, params); });
  if (!rows || rows->empty()) return -1;
  return *(*rows)[0].i64(size_t(0));
}

TEST(AddImportFolder, IntoTheServerItIsGiven) {
  zelvora_test::TempDir tmp;
  // Two servers in one process: a folder goes to the one whose state it is given, not to the one
  // that started first.
  testing::TestServer first;
  testing::TestServer srv;
  fs::create_directories(tmp / "given");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(importer::add_import_folder(srv.state(), tmp / "given", std::nullopt)).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM events WHERE title='given'"), 1);
  EXPECT_EQ(count(first, "SELECT COUNT(*) FROM events"), 0);

  // A file is not a folder; the message shows the resolved path.
  testing::write_file(tmp / "file.jpg", testing::jpeg_file(8, 8));
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  auto not_folder = run_sync(importer::add_import_folder(srv.state(), tmp / "link" / "file.jpg", std::nullopt));
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().full(), (tmp / "file.jpg").string() + " ไม่ใช่โฟลเดอร์");

  // A folder named in Thai gets its own new event, and its photos arrive.
  const fs::path thai = tmp / "งานแต่งสมชาย";
  testing::write_file((fs::create_directories(thai), thai / "a.jpg"), testing::jpeg_file(8, 8, 1));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(importer::add_import_folder(srv.state(), thai, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return count(srv, "SELECT COUNT(*) FROM photos") == 1; }));
  ::testing::internal::GetCapturedStdout();
  auto ev = srv.state()->pool->with_conn(
      [](db::Conn& c) { return c.query("SELECT id, slug FROM events WHERE title='งานแต่งสมชาย'"); });
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev->size(), 1u);
  const std::string slug = *(*ev)[0].text(1);
  EXPECT_EQ(slug.rfind("event-", 0), 0u) << slug;

  // A selector in capitals finds that event: a second folder feeds it, no new event is made.
  std::string upper = slug;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(tmp / "second");
  testing::write_file(tmp / "second" / "b.jpg", testing::jpeg_file(8, 8, 2));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_sync(importer::add_import_folder(srv.state(), tmp / "second", upper)).ok());
  ASSERT_TRUE(wait_until([&] {
    return count(srv, "SELECT COUNT(*) FROM photos WHERE event_id=?1", {*(*ev)[0].text(0)}) == 2;
  }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM events"), 2);

  auto unknown = run_sync(importer::add_import_folder(srv.state(), tmp / "second", std::string("no-such-event")));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(),
            "ไม่พบงาน 'no-such-event' — สร้างก่อนที่หน้า /admin หรือตั้งชื่อใหม่ด้วย --event <id หรือ slug>");
}

TEST(StartServer, ImportFolderThatIsNotAFolderEndsTheStart) {
  zelvora_test::TempDir tmp;
  auto started = run_sync(app::start_server(tmp / "data", tmp / "missing", std::nullopt, 0));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().full(), "--import-dir " + (tmp / "missing").string() + " ไม่ใช่โฟลเดอร์");

  auto unknown = run_sync(app::start_server(tmp / "data", tmp.path(), std::string("nope"), 0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(),
            "ไม่พบงาน 'nope' — สร้างก่อนที่หน้า /admin หรือตั้งชื่อใหม่ด้วย --event <id หรือ slug>");
}

}  // namespace
}  // namespace zelvora_server
