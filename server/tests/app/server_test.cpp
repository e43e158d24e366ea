// Server start, the start banner, /api/health and /api/meta.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "server/api/routes.hpp"
#include "server/app/banner.hpp"
#include "server/app/server.hpp"
#include "server/faces/engine.hpp"
#include "server/core/face_slot.hpp"
#include "common/runtime/open_files.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/tests/support/test_server.hpp"

using namespace zelvora_server;
using zelvora_server::testing::TempDir;
using zelvora_server::testing::TestServer;

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Lib, HealthAndMeta) {
  TestServer srv;
  auto h = srv.get("/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"ok":true})");
  EXPECT_EQ(h.header("content-type"), "application/json");
  auto head = srv.request("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto post = srv.request("POST", "/api/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  EXPECT_EQ(srv.request("PUT", "/api/events").header("allow"), "GET,HEAD,POST");
  EXPECT_EQ(srv.request("PUT", "/api/events/x").header("allow"), "GET,HEAD,PATCH,DELETE");

}

TEST(Lib, MetaFollowsTheFaceSlot) {
  // While the models load, once none could be loaded, and once an engine is ready.
  auto engine = faces::FaceEngine::load(faces::testing::test_models_dir());
  ASSERT_TRUE(engine.ok() && engine->has_value()) << (engine.ok() ? "no models" : engine.error().full());
  struct Case {
    const char* name;
    std::optional<FaceSlot> slot;
    const char* body;
  } cases[] = {
      {"loading", std::nullopt, R"({"face_ready":false,"version":"0.1.0"})"},
      {"unavailable", FaceSlot::unavailable(), R"({"face_ready":false,"version":"0.1.0"})"},
      {"ready", FaceSlot::ready(**engine), R"({"face_ready":true,"version":"0.1.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelvora_server::testing::LocalState ls;
    if (c.slot) ls.state()->face.set(*c.slot);
    http::Request req;
    auto res = zelvora_server::testing::run_sync(api::meta(ls.state(), req));
    EXPECT_EQ(std::get<std::string>(res.body), c.body);
  }
}

TEST(Lib, AtStartTheRecoveryComesBeforeTheFaceEngineLoader) {
  // A face indexing cut short by the end of the last run, and no models: the recovery puts the
  // photo back in the face queue and the loader then parks the queue as unavailable. Were the
  // loader's update first, the photo would stay queued for ever. The hook gives the loader every
  // chance to go first.
  TempDir dir;
  std::string photo;
  {
    zelvora_server::testing::LocalState ls(dir.path() / "data");
    photo = ls.add_photo(ls.add_event(true), std::string(64, 'a'), "jpg", "ready", "processing");
  }
  std::atomic<bool> parked{false};
  zelvora_server::testing::SqlHook loader(zelvora_server::testing::SqlHook::When::End, "SET face_status='unavailable'",
                                          [&] { parked = true; });
  zelvora_server::testing::SqlHook recovery(zelvora_server::testing::SqlHook::When::Start,
                                            "SET status='queued' WHERE status='processing'", [&] {
                                              zelvora_server::testing::wait_until([&] { return parked.load(); },
                                                                                  std::chrono::seconds(3));
                                            });
  zelvora_server::testing::TestServerOptions opts;
  opts.data_dir = dir.path() / "data";
  TestServer srv(opts);
  auto face_status = [&] {
    return zelvora_server::testing::query_int(
        srv, "SELECT COUNT(*) FROM photos WHERE face_status = 'unavailable' AND id = ?1", photo);
  };
  EXPECT_TRUE(zelvora_server::testing::wait_until([&] { return face_status() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(recovery.fired());
}

TEST(Lib, StartTwiceKeepsData) {
  TempDir dir;
  zelvora_server::testing::TestServerOptions opts;
  opts.data_dir = dir.path() / "data";
  std::string secret;
  {
    TestServer a(opts);
    secret = a.state()->config.secret;
  }
  TestServer b(opts);
  EXPECT_EQ(b.state()->config.secret, secret);
  for (auto sub : {"originals", "thumbs", "web", "models"}) EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / sub));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "zelvora.db"));
}

TEST(Lib, PortInUseFailsTheStart) {
  TestServer first;
  TempDir dir;
  auto r = zelvora_server::testing::run_sync(app::start_server(dir.path() / "data", std::nullopt, std::nullopt, first.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("in use"), std::string::npos) << r.error().full();
}

TEST(Lib, AFailedStartLeavesNothingRunning) {
  // A start that fails on its import folder or on its port, with work waiting for each kind of
  // background task: a queued photo (a worker would take it and, its original missing, fail it), a
  // photo waiting for its faces (the loader, finding no models, would park it) and a photo in the
  // import folder (the watch would take it in). None of it may run once the start has failed, and
  // the data folder's lock is free by then.
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  const uint16_t port_in_use = taken.local_endpoint().port();
  struct Case {
    const char* name;
    bool import_is_a_file;
    uint16_t port;
  } cases[] = {
      {"import folder is a file", true, 0},
      {"port in use", false, port_in_use},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data", inbox = dir.path() / "inbox";
    zelvora_server::testing::LocalState ls(data);
    const std::string event = ls.add_event(true);
    const std::string queued = ls.add_photo(event, std::string(64, 'a'));
    const std::string faces_due = ls.add_photo(event, std::string(64, 'b'), "jpg", "ready", "queued");
    if (c.import_is_a_file) {
      write(inbox, "not a folder");
    } else {
      fs::create_directories(inbox);
      zelvora_server::testing::write_file(inbox / "waiting.jpg", zelvora_server::testing::jpeg_file(64, 48));
    }
    auto as_before = [&] {
      return ls.count("SELECT COUNT(*) FROM photos") == 2 &&
             ls.text("SELECT status FROM photos WHERE id = ?1", {queued}) == "queued" &&
             ls.text("SELECT face_status FROM photos WHERE id = ?1", {faces_due}) == "queued";
    };
    ASSERT_TRUE(as_before());

    zelvora_server::testing::DiagCapture diag;
    auto r = zelvora_server::testing::run_sync(app::start_server(data, inbox, event, c.port));
    ASSERT_FALSE(r.ok());
    if (c.import_is_a_file)
      EXPECT_EQ(r.error().full(), "--import-dir " + fs::canonical(inbox).string() + " ไม่ใช่โฟลเดอร์");
    else
      EXPECT_NE(r.error().full().find("in use"), std::string::npos) << r.error().full();
    // The lock was let go of as the start returned.
    auto relock = app::DataLock::take(data);
    EXPECT_TRUE(relock.ok()) << relock.error().full();
    // Each task would have shown within moments; give them a few seconds.
    EXPECT_FALSE(zelvora_server::testing::wait_until([&] { return !as_before(); }, 3s));
    EXPECT_TRUE(as_before());
    EXPECT_TRUE(diag.matching("pipeline worker").empty());
    EXPECT_TRUE(diag.matching("face models").empty());
  }

  // The program ends such a start as it ends any other: status 1 and the one line.
  if (auto bin = zelvora_server::testing::server_program()) {
    TempDir dir;
    fs::create_directories(dir.path() / "inbox");
    zelvora_server::testing::write_file(dir.path() / "inbox" / "waiting.jpg", zelvora_server::testing::jpeg_file(64, 48));
    zelvora_server::testing::ServerProcess program(*bin, dir.path() / "data", dir.path() / "inbox", "",
                                                   dir.path() / "program.log", std::nullopt, port_in_use);
    const auto status = program.wait_exit(60s);
    const std::string log = program.log_text();
    ASSERT_TRUE(status && WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const size_t last = log.rfind('\n', log.size() - 2) + 1;  // npos + 1 == 0
    EXPECT_EQ(log.substr(last), "server stopped: Address already in use\n") << log;
    // The port is bound before the folder's event is made: the failed start left no new event.
    zelvora_server::testing::LocalState after(dir.path() / "data");
    EXPECT_EQ(after.count("SELECT COUNT(*) FROM events"), 0) << log;
  }
}

TEST(Lib, Banner) {
  TempDir dir;
  Config c;
  c.web_dist = dir.path() / "missing";
  auto text = app::start_banner(c, "/data/here", 8123);
  const std::string expected =
      "\n"
      "  ◉ Brimvalent server v0.1.0\n"
      "  ────────────────────────────────────────────\n"
      "  API      http://localhost:8123/api/health\n"
      "  Admin UI http://localhost:8123/admin\n"
      "  Data     /data/here\n"
      "  ⚠ frontend build not found at " + c.web_dist.string() + " — run `npm run build` in web/ (dev mode: `npm run dev`)\n"
      "\n";
  EXPECT_EQ(text, expected);
  // Any file-system entry at web_dist (a plain file too) drops the warning line.
  write(dir.path() / "afile", "x");
  c.web_dist = dir.path() / "afile";
  EXPECT_EQ(app::start_banner(c, "/data/here", 8123).find("\u26A0"), std::string::npos);
  // The open-file limit is named only when it is low, in a warning line before the closing empty one.
  const std::string low = app::start_banner(c, "/data/here", 8123, zelvora::rt::OpenFiles{256, 128});
  EXPECT_NE(low.find("  \u26A0 open-file limit 256: at most 128 connections at once"), std::string::npos) << low;
  EXPECT_EQ(low.substr(low.size() - 3), ")\n\n");
  EXPECT_EQ(app::start_banner(c, "/data/here", 8123, zelvora::rt::OpenFiles{1 << 20, (1 << 20) - 256}).find("open-file"),
            std::string::npos);
}

TEST(Lib, OpenFileLimitIsRaisedToTheHardOneAndConnectionsKeepAReserve) {
  // The reserve: 256 descriptors (half of a smaller limit), and a sixteenth of the limit for the
  // photo files that delivery keeps open.
  struct Case {
    rlim_t soft, hard;
    uint64_t limit;
    size_t max_connections;
    bool low;
  } cases[] = {
      {256, 4096, 4096, 4096 - 256 - 256, false},
      {256, 256, 256, 256 - 128 - 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    // In a child process: the limit is the process's own.
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct rlimit set{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &set) != 0) std::_Exit(2);
      const auto files = zelvora::rt::raise_open_files();
      struct rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      const bool ok = files.limit == c.limit && now.rlim_cur == c.limit && files.max_connections == c.max_connections &&
                      files.low() == c.low;
      std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the limits could not be set up (a hard limit of " << c.hard
                                      << " needs the superuser where the current one is lower)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

