// The server task and the commands with a running server: the port it takes when the first ones
// are busy, the status with events and the local account, adding photo folders, and a server that
// stops while the desktop goes on. One server per process, started once for all tests here; the
// last test stops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <fstream>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/server_task.hpp"
#include "desktop/tests/support/fake_handle.hpp"
#include "server/db/conn.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using zv_desktop_test::FakeHandle;
using zv_desktop_test::invoke;

// Runs one real server task and drives it through the desktop commands on a fake handle and over
// HTTP. Suite setup fixes the home folder and hub address in the environment, blocks two ports,
// starts the task and returns once the server answers. Each test then scripts what the folder
// picker will say, invokes a command, and checks its reply against the status, the files or the
// database. Events added by one test stay for the following ones, so the checks look at the newest
// and the oldest entry and not at an exact count.
class WithServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new zelvora_test::TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("BRIMVALENT_HUB", "wss://hub.example/", 1);
    // An inbox that is already there is used as it is.
    fs::create_directories(brimvalent_desktop::inbox_dir());
    // The temporary stream is closed at the end of this statement, so the note is on disk before
    // the server starts; the first test reads it back.
    std::ofstream(brimvalent_desktop::inbox_dir() / "notes.txt") << "keep me";

    first_ = zv_desktop_test::free_port_block();
    // Occupying the first two ports forces the server to move on: with `first_` at 9000, ports
    // 9000 and 9001 are taken and it has to end up on 9002, which the tests write as `first_ + 2`.
    busy_a_ = new zv_desktop_test::PortHolder(first_);
    busy_b_ = new zv_desktop_test::PortHolder(first_ + 1);
    app_ = new std::shared_ptr<FakeHandle>(std::make_shared<FakeHandle>());
    ::testing::internal::CaptureStdout();
    // Detached, so nobody learns when or how the task ends; whether it came up is judged only by
    // the polling below.
    boost::asio::co_spawn(brimvalent_desktop::desktop_runtime(), brimvalent_desktop::server_task(*app_, first_),
                          boost::asio::detached);
    // Serving once the inbox's event exists and the port answers.
    const bool up = zv_desktop_test::wait_until([] {
      // A failed status or an empty event list means not ready yet, and the port is not tried
      // until an event is there.
      auto s = invoke(*app_, "get_status");
      if (!s.ok() || (*s)["events"].empty()) return false;
      try {
        return zelvora_server::testing::http_request(first_ + 2, "GET", "/api/health").status == 200;
      } catch (const std::exception&) {
        // A refused connection arrives as an exception; it counts as one more unsuccessful try and
        // not as a test error.
        return false;
      }
    });
    // The capture ends before the assertion, which returns from this function on failure and would
    // leave stdout captured. The captured text then doubles as the failure message.
    banner_ = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up) << banner_;
  }

  static void TearDownTestSuite() { delete home_; }

  static FakeHandle& app() { return **app_; }
  static ordered_json status() {
    auto s = invoke(*app_, "get_status");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : ordered_json();
  }

  // Static because gtest builds a new fixture object for each test, while the server, its ports
  // and its handle have to be the same ones throughout.
  static inline zelvora_test::TempDir* home_;
  static inline uint16_t first_;
  static inline zv_desktop_test::PortHolder* busy_a_;
  static inline zv_desktop_test::PortHolder* busy_b_;
  static inline std::shared_ptr<FakeHandle>* app_;
  static inline std::string banner_;
};

TEST_F(WithServer, RunsOnTheFirstFreePortWithTheInboxAndTheDataFolder) {
  const uint16_t port = first_ + 2;
  // The handle must hold the port really taken, not `first_`, which was only where the search
  // began.
  EXPECT_EQ(app().app.server.read().port, port);
  EXPECT_THAT(banner_, ::testing::HasSubstr("http://localhost:" + std::to_string(port) + "/admin"));
  EXPECT_THAT(banner_, ::testing::HasSubstr("Data     " + (home_->path() / ".brimvalent").string()));
  EXPECT_TRUE(fs::exists(home_->path() / ".brimvalent" / "zelvora.db"));
  std::ifstream notes(brimvalent_desktop::inbox_dir() / "notes.txt");
  std::string kept;
  std::getline(notes, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(WithServer, StatusListsEventsNewestFirstWithTheLocalAccount) {
  fs::create_directories(home_->path() / "work" / "งานแต่งเอ");
  fs::create_directories(home_->path() / "work" / "งานแต่งบี");
  app().answer_picker({FakeHandle::PickerAnswer::Folder, (home_->path() / "work" / "งานแต่งเอ").string()});
  ASSERT_TRUE(invoke(*app_, "add_photo_folder").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct creation times
  app().answer_picker({FakeHandle::PickerAnswer::Folder, (home_->path() / "work" / "งานแต่งบี").string()});
  ASSERT_TRUE(invoke(*app_, "add_photo_folder").ok());

  const ordered_json s = status();
  // `ordered_json` iterates in insertion order, so this comparison pins the order of the keys as
  // well as their names; a missing, extra or moved key fails it.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server_running", "port", "hub_url", "tunnel_status", "line_user",
                                            "events", "guest_base", "local_admin", "import_dir"}));
  EXPECT_EQ(s["server_running"], true);
  EXPECT_EQ(s["port"], first_ + 2);
  EXPECT_EQ(s["tunnel_status"], "ยังไม่เชื่อมต่อ");
  EXPECT_EQ(s["guest_base"], "https://hub.example");
  // Two folders from this test plus the inbox. An assertion, because the lines below index into
  // the list.
  ASSERT_GE(s["events"].size(), 3u);
  EXPECT_EQ(s["events"][0]["title"], "งานแต่งบี");
  EXPECT_EQ(s["events"][1]["title"], "งานแต่งเอ");
  EXPECT_EQ(s["events"].back()["title"], "Brimvalent-Inbox");
  for (const auto& e : s["events"]) {
    std::vector<std::string> event_keys;
    for (auto it = e.begin(); it != e.end(); ++it) event_keys.push_back(it.key());
    EXPECT_EQ(event_keys, (std::vector<std::string>{"slug", "title"}));
  }

  // The file's first line and the status must name the same account: a pair `["a", "b"]` in the
  // status matches the line `a / b`.
  std::ifstream note(home_->path() / ".brimvalent" / "local-admin.txt");
  std::string line;
  std::getline(note, line);
  ASSERT_EQ(s["local_admin"].size(), 2u);
  EXPECT_EQ(line, s["local_admin"][0].get<std::string>() + " / " + s["local_admin"][1].get<std::string>());
}

TEST_F(WithServer, AddedFolderIsWatchedAndRepliedAsThePickerGaveIt) {
  const fs::path folder = home_->path() / "tether";
  fs::create_directories(folder);
  // Not the canonical form: the reply keeps it, the event is titled after the folder.
  const std::string picked = (home_->path() / "." / "tether").string();
  app().answer_picker({FakeHandle::PickerAnswer::Folder, picked});
  auto r = invoke(*app_, "add_photo_folder");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, ordered_json(picked));
  EXPECT_EQ(status()["events"][0]["title"], "tether");

  // The photo is written after the command has replied, so it has to be noticed in a folder that
  // was empty when it was added.
  zelvora_server::testing::write_file(folder / "IMG_0001.jpg", zelvora_server::testing::jpeg_file(64, 48));
  auto db = zelvora_server::db::Conn::open(home_->path() / ".brimvalent" / "zelvora.db");
  ASSERT_TRUE(db.ok()) << db.error().full();
  // The import runs on its own after the file appears, hence the polling. A query that fails
  // counts as not yet, and the join on the title keeps photos of other events out of the count.
  EXPECT_TRUE(zv_desktop_test::wait_until([&] {
    auto rows =
        (*db)->query("SELECT COUNT(*) FROM photos p JOIN events e ON e.id = p.event_id WHERE e.title = 'tether'");
    return rows.ok() && *(*rows)[0].i64(size_t(0)) == 1;
  }));
}

TEST_F(WithServer, PickedPathThatIsNoFolderFails) {
  const fs::path file = home_->path() / "IMG_0002.jpg";
  std::ofstream(file) << "x";
  app().answer_picker({FakeHandle::PickerAnswer::Folder, file.string()});
  auto r = invoke(*app_, "add_photo_folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "เพิ่มโฟลเดอร์ไม่สำเร็จ: " + file.string() + " ไม่ใช่โฟลเดอร์");
  // Never created: a missing path gets the same text as a regular file, so the message does not
  // tell the two cases apart.
  const fs::path gone = home_->path() / "gone";
  app().answer_picker({FakeHandle::PickerAnswer::Folder, gone.string()});
  r = invoke(*app_, "add_photo_folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "เพิ่มโฟลเดอร์ไม่สำเร็จ: " + gone.string() + " ไม่ใช่โฟลเดอร์");
}

TEST_F(WithServer, ASecondServerOnTheSameDataFolderStopsAtItsStartWithOneLine) {
  // What a second window on the same data folder runs: its server task ends at once, with the line.
  auto second = std::make_shared<FakeHandle>();
  ::testing::internal::CaptureStderr();
  // A future instead of `detached`, since here the end of the task is what is tested. It starts
  // from the same port as the first server, yet the expected message blames the data folder and
  // not the port.
  auto ended = boost::asio::co_spawn(brimvalent_desktop::desktop_runtime(),
                                     brimvalent_desktop::server_task(second, first_), boost::asio::use_future);
  const bool stopped = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  // The newline is part of the match, so nothing may follow the message on its line.
  EXPECT_THAT(err, ::testing::HasSubstr("server stopped: โฟลเดอร์ข้อมูล " + (home_->path() / ".brimvalent").string() +
                                        " มีเซิร์ฟเวอร์อีกตัวใช้อยู่แล้ว\n"));
  // The first one serves on.
  EXPECT_EQ(zelvora_server::testing::http_request(first_ + 2, "GET", "/api/health").status, 200);

  // The second window has no server of its own and never reaches the first one: no events, and a
  // folder it adds goes nowhere. The first window keeps its server.
  auto second_status = invoke(second, "get_status");
  ASSERT_TRUE(second_status.ok());
  EXPECT_EQ((*second_status)["events"], ordered_json::array());
  // The folder exists, which leaves the absent server as the reason for the failure instead of a
  // bad path.
  const fs::path late = home_->path() / "late";
  fs::create_directories(late);
  second->answer_picker({FakeHandle::PickerAnswer::Folder, late.string()});
  auto refused = invoke(second, "add_photo_folder");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "เพิ่มโฟลเดอร์ไม่สำเร็จ: server not started");
  const ordered_json first = status();
  ASSERT_FALSE(first["events"].empty());
  EXPECT_EQ(first["events"].back()["title"], "Brimvalent-Inbox");
  for (const auto& e : first["events"]) EXPECT_NE(e["title"], "late");
}

// Last (tests run in the order written): stops the server.
TEST_F(WithServer, AfterTheServerStopsTheStatusKeepsItsPort) {
  const uint16_t port = first_ + 2;
  // The signal goes to this very process. The test gets past this line only because SIGTERM is
  // handled; its default action would end the whole test program.
  std::raise(SIGTERM);
  EXPECT_TRUE(zv_desktop_test::wait_until([&] {
    // Any HTTP answer, whatever its code, means the server is still up; only an exception from the
    // request counts as stopped.
    try {
      zelvora_server::testing::http_request(port, "GET", "/api/health");
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }));
  const ordered_json s = status();
  // Stays true although the port has just refused a request: the status reports the server that
  // was recorded and does not probe it.
  EXPECT_EQ(s["server_running"], true);
  EXPECT_EQ(s["port"], port);
}

}  // namespace
