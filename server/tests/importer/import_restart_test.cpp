// The real server program killed with SIGKILL in the middle of a scan and in the middle of
// processing, then started again on the same data folder and event: every photo ends `ready` once,
// no original is truncated, nothing is lost or duplicated. Needs the program (ZV_SERVER_BIN).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "server/db/pool.hpp"
#include "server/image/image.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/util/crypto.hpp"
#include "server/util/files.hpp"

namespace zelvora_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::ServerProcess;
using testing::wait_until;


class ImportRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZV_SERVER_BIN");
    if (!bin || !*bin || !fs::exists(bin)) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
    bin_ = bin;
    fs::create_directories(inbox());
  }
  fs::path data() const { return tmp_ / "data"; }
  fs::path inbox() const { return tmp_ / "inbox"; }
  fs::path log() const { return tmp_ / "server.log"; }
  std::string log_text() const {
    std::ifstream f(log());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Everything that must hold after the restart, for `n` distinct photos.
  void expect_whole(testing::OutsideDb& db, int64_t n) {
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM events"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos"), n);
    EXPECT_EQ(db.count("SELECT COUNT(DISTINCT orig_hash) FROM photos"), n);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos WHERE status='ready' AND error=''"), n);
    Config cfg;
    cfg.data_dir = data();
    std::set<std::string> names;
    for (auto& r : db.query("SELECT orig_hash, ext, width, height FROM photos")) {
      const std::string hash = *r.text(0), ext = *r.text(1);
      const fs::path orig = cfg.orig_path(hash, ext);
      // The stored original is whole: its bytes still hash to its name.
      auto bytes = util::read_file(orig);
      ASSERT_TRUE(bytes.ok()) << orig;
      EXPECT_EQ(util::blake3_hex(*bytes), hash) << orig;
      auto web = image::decode_image(testing::read_file(cfg.web_path(hash)));
      ASSERT_TRUE(web.ok()) << hash;
      EXPECT_EQ(web->width, image::fit_size(uint32_t(*r.i64(2)), uint32_t(*r.i64(3)), 2048, 2048).width);
      EXPECT_TRUE(image::decode_image(testing::read_file(cfg.thumb_path(hash))).ok()) << hash;
      names.insert(orig.filename().string());
    }
    EXPECT_EQ(names.size(), size_t(n));
  }

  std::string bin_;
  zelvora_test::TempDir tmp_;
};

TEST_F(ImportRestart, KilledInTheMiddleOfAScan) {
  // Many small photos make a scan long enough to be cut; 64 x 1 pixels keep their copies cheap.
  const int n = 300;
  for (int i = 0; i < n; ++i)
    testing::write_file(inbox() / ("IMG_" + std::to_string(1000 + i) + ".jpg"), testing::jpeg_file(64, 1, i + 1));
  testing::OutsideDb db(data() / "zelvora.db");
  int64_t at_kill = 0;
  {
    ServerProcess first(bin_, data(), inbox(), "", log());
    ASSERT_TRUE(wait_until([&] { return db.count("SELECT COUNT(*) FROM photos") >= 20; }, 60s)) << log_text();
    first.kill9();
    at_kill = db.count("SELECT COUNT(*) FROM photos");
  }
  EXPECT_LT(at_kill, n) << "the scan had already ended: nothing was cut";
  const std::string event = db.query("SELECT id FROM events")[0].text(0).value();

  ServerProcess second(bin_, data(), inbox(), event, log());
  ASSERT_TRUE(wait_until([&] { return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") == n; }, 120s))
      << db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") << " ready\n" << log_text();
  second.kill9();
  expect_whole(db, n);
}

TEST_F(ImportRestart, KilledInTheMiddleOfProcessing) {
  const int n = 10;
  for (int i = 0; i < n; ++i)
    testing::write_file(inbox() / ("P" + std::to_string(i) + ".jpg"), testing::jpeg_file(1200, 900, 100 + i));
  testing::OutsideDb db(data() / "zelvora.db");
  int64_t cut = 0;
  std::string event;  // after the first start: the event it made, so that a new start feeds it too
  // The kill must land while a photo is processed. On a loaded machine the photo seen processing
  // can finish before the kill arrives; the cut-short run is then tried again on what is left.
  for (int attempt = 0; attempt < 5 && cut == 0; ++attempt) {
    ServerProcess first(bin_, data(), inbox(), event, log());
    ASSERT_TRUE(wait_until(
        [&] {
          return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") >= 1 &&
                 db.count("SELECT COUNT(*) FROM photos WHERE status='processing'") >= 1;
        },
        120s))
        << log_text();
    first.kill9();
    cut = db.count("SELECT COUNT(*) FROM photos WHERE status='processing'");
    event = db.query("SELECT id FROM events")[0].text(0).value();
  }
  ASSERT_GE(cut, 1);

  ::setenv("ZELVORA_DIAG", "1", 1);  // the restart's events go to its log
  ServerProcess second(bin_, data(), inbox(), event, log());
  ::unsetenv("ZELVORA_DIAG");
  ASSERT_TRUE(wait_until([&] { return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") == n; }, 120s))
      << log_text();
  second.kill9();
  expect_whole(db, n);
  EXPECT_NE(log_text().find("re-queued " + std::to_string(cut) + " interrupted photos"), std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace zelvora_server
