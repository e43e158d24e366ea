// The real server program stopped with SIGTERM while its workers process an import folder: it ends
// with status 0 soon after the signal, its data lock reads "stopped", the photos it had in hand
// are finished rather than left half done or failed, and a second start on the same data folder
// and event brings every imported file to one ready photo with both copies. Stopped while a client
// leaves an archive download unread, it ends within a bound all the same, cleanly. Needs the
// program (ZV_SERVER_BIN).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/core/config.hpp"
#include "server/db/pool.hpp"
#include "server/image/image.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "server/tests/support/local.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::ServerProcess;
using testing::wait_until;


std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

TEST(SigtermStop, StopsItsWorkersAndTheNextStartFinishesTheFolder) {
  auto bin = testing::server_program();
  if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
  zelvora_test::TempDir tmp;
  const fs::path data = tmp / "data", inbox = tmp / "inbox", log = tmp / "server.log";
  fs::create_directories(inbox);
  // Photos large enough that the two workers are still busy with the folder when the signal comes.
  const int n = 36;
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) {
    const std::string name = "IMG_" + std::to_string(2000 + i) + ".jpg";
    testing::write_file(inbox / name, testing::jpeg_file(1200, 900, 300 + uint32_t(i)));
    names.insert(name);
  }
  testing::OutsideDb db(data / "zelvora.db");
  auto ready = [&] { return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'"); };

  ::setenv("ZELVORA_DIAG", "1", 1);  // the runs' events go to the log
  std::string event;
  {
    ServerProcess first(*bin, data, inbox, "", log);
    ASSERT_TRUE(wait_until([&] { return ready() >= 1; }, 120s)) << first.log_text();
    const int64_t ready_at_signal = ready();
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    // The signal landed while the folder was still being processed.
    EXPECT_LT(ready_at_signal, n);

    const std::optional<int> status = first.wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM\n" << first.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n"
                                                                  << first.log_text();
    EXPECT_EQ(read_text(data / "server.lock"), "stopped\n");
    // The stop finished the photos the workers had in hand: none is left half done, none failed
    // because of the stop, and no file came in twice.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos WHERE status='processing'"), 0) << first.log_text();
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos WHERE status='failed'"), 0) << first.log_text();
    EXPECT_LE(db.count("SELECT COUNT(*) FROM photos"), n);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos"), db.count("SELECT COUNT(DISTINCT filename) FROM photos"));
    auto events = db.query("SELECT id FROM events");
    ASSERT_EQ(events.size(), 1u);
    event = events[0].text(0).value();
  }

  ServerProcess second(*bin, data, inbox, event, log);
  ::unsetenv("ZELVORA_DIAG");
  ASSERT_TRUE(wait_until(
      [&] {
        return ready() == n && db.count("SELECT COUNT(*) FROM photos WHERE status IN ('queued','processing')") == 0;
      },
      120s))
      << ready() << " ready\n" << second.log_text();
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  const std::optional<int> status = second.wait_exit(5s);
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM\n" << second.log_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);

  EXPECT_EQ(db.count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM photos WHERE status IN ('processing','failed')"), 0);
  Config cfg;
  cfg.data_dir = data;
  std::set<std::string> seen;
  for (auto& r : db.query("SELECT filename, orig_hash, status FROM photos")) {
    const std::string filename = *r.text(0), hash = *r.text(1);
    EXPECT_TRUE(seen.insert(filename).second) << filename << " imported twice";
    EXPECT_EQ(*r.text(2), "ready") << filename;
    EXPECT_TRUE(image::decode_image(testing::read_file(cfg.thumb_path(hash))).ok()) << filename << ": thumbnail";
    EXPECT_TRUE(image::decode_image(testing::read_file(cfg.web_path(hash))).ok()) << filename << ": web copy";
  }
  EXPECT_EQ(seen, names);
}

TEST(SigtermStop, AnArchiveNobodyReadsIsCutAndTheStopStaysClean) {
  auto bin = testing::server_program();
  if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
  zelvora_test::TempDir tmp;
  const fs::path data = tmp / "data", inbox = tmp / "inbox", log = tmp / "server.log";
  fs::create_directories(inbox);
  ServerProcess server(*bin, data, inbox, "", log);
  const auto port = server.wait_port();
  ASSERT_TRUE(port.has_value()) << server.log_text();

  // An event with photos whose archive is far larger than what the sockets in between hold.
  testing::ClientConn admin(*port);
  ASSERT_EQ(admin.request("GET", "/api/health").status, 200);
  const auto [cookie, id, upload_token] = testing::sign_in_and_create_event(admin, data, "archive");
  ASSERT_FALSE(cookie.empty());
  const int photos = 8;
  testing::Multipart form;
  for (int i = 0; i < photos; ++i)
    form.file("file", "IMG_" + std::to_string(100 + i) + ".jpg", testing::padded_jpeg(uint32_t(i), 1536 * 1024), "image/jpeg");
  const std::string body = form.finish();
  auto uploaded = admin.request("POST", "/api/events/" + id + "/photos", body,
                                {{"content-type", form.content_type()},
                                 {"authorization", "Bearer " + upload_token}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  testing::OutsideDb db(data / "zelvora.db");
  ASSERT_TRUE(wait_until([&] { return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") == photos; }, 120s))
      << server.log_text();

  // A client asks for the archive and reads no more than the status line.
  testing::ClientConn reader(*port, 60s, 4096);
  ASSERT_TRUE(reader.send("GET /api/events/" + id + "/download.zip HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                          "\r\n\r\n"));
  ASSERT_TRUE(reader.readable_within(10000ms));
  char status_line[12];
  ASSERT_EQ(::recv(reader.fd(), status_line, sizeof status_line, 0), ssize_t(sizeof status_line));
  EXPECT_EQ(std::string(status_line, sizeof status_line), "HTTP/1.1 200");
  std::this_thread::sleep_for(1000ms);  // the sockets in between fill up

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const std::optional<int> status = server.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM\n" << server.log_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n" << server.log_text();
  // The archive's writer ended once its connection was cut: the stop is a clean one.
  EXPECT_EQ(read_text(data / "server.lock"), "stopped\n");
}

}  // namespace
}  // namespace zelvora_server
