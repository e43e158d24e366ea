// The face-engine loader: its three outcomes with their events, slot, statements and wake-up.
#include "server/faces/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <mutex>

#include "server/core/state.hpp"
#include "common/diag.hpp"
#include "server/faces/engine.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server::faces {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using zelvora::diag::Level;

// Spawns the task on the shared runtime and blocks the test thread until it ends; an exception
// from the task is rethrown by get(). Calling this from a task on that runtime could block the
// very thread the inner task needs.
template <class T>
T run(zelvora::rt::Task<T> task) {
  return asio::co_spawn(zelvora::rt::io(), std::move(task), asio::use_future).get();
}

// Collects diagnostics while it lives. The sink captures this, so the destructor has to remove it
// before the members go. The mutex is needed because events can be reported from a thread other
// than the test's.
struct Events {
  std::mutex m;
  std::vector<std::pair<Level, std::string>> seen;  // target zelvora_server only
  Events() {
    zelvora::diag::set_sink([this](Level l, std::string_view target, const std::string& text) {
      std::lock_guard lk(m);
      // The engine reports its own "face models loaded from" line under the target
      // zelvora_server::faces. Without this filter it would be counted among the loader's events.
      if (target == "zelvora_server") seen.emplace_back(l, text);
    });
  }
  ~Events() { zelvora::diag::set_sink({}); }
  // Hands over the events and empties the list, so that a second start in the same test is counted
  // from zero.
  std::vector<std::pair<Level, std::string>> take() {
    std::lock_guard lk(m);
    return std::exchange(seen, {});
  }
};

// A data folder with two events (face search on and off) and photos in several face states.
class FaceStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = Config::load(dir_.path());
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    config_ = *cfg;
    auto pool = db::Pool::open(config_.db_path());
    ASSERT_TRUE(pool.ok()) << pool.error().full();
    pool_ = *pool;
    ASSERT_TRUE(run(pool_->run_schema()).ok());
    // In the photo ids the letter gives the face state (q queued, u unavailable, d done) and the
    // ending gives the event. The events are inserted before the photos that refer to them.
    for (const char* sql : {
             "INSERT INTO events(id, slug, title, face_enabled, upload_token, created_at) VALUES "
             "('on','on','On',1,'t1',1),('off','off','Off',0,'t2',1)",
             "INSERT INTO photos(id, event_id, orig_hash, filename, bytes, status, face_status, created_at) VALUES "
             "('q_on','on','h1','a.jpg',1,'ready','queued',1),"
             "('q_off','off','h2','b.jpg',1,'ready','queued',1),"
             "('u_on','on','h3','c.jpg',1,'ready','unavailable',1),"
             "('d_on','on','h4','d.jpg',1,'ready','done',1)"}) {
      auto r = run(pool_->exec(sql));
      ASSERT_TRUE(r.ok()) << r.error().full();
    }
  }

  // One server start: a fresh state over the same data folder, the loader run to its end.
  StatePtr start() {
    // Each start gets a new face slot and a new wake-up, while the pool is shared: what one start
    // did to the photos is what the next one finds.
    auto state = std::make_shared<ServerState>(config_, pool_);
    run(face_engine_startup(state));
    return state;
  }

  // Returns every photo, so comparing the whole map also catches a change to one that should have
  // been left alone.
  std::map<std::string, std::string> face_status() {
    auto rows = run(pool_->query("SELECT id, face_status FROM photos"));
    EXPECT_TRUE(rows.ok());
    std::map<std::string, std::string> out;
    for (const auto& r : *rows) out[*r.text("id")] = *r.text("face_status");
    return out;
  }

  static bool woken(const StatePtr& state) {
    // The loader has already finished when start() returns, so a wake-up it sent is pending by now
    // and a short wait suffices. With none pending this answers false instead of hanging.
    return run(state->wake.wait_for(std::chrono::milliseconds(1)));
  }

  // copy_file creates no folders, so the tests that place a model here before the first start rely
  // on the folder existing once SetUp has run.
  fs::path models() const { return config_.data_dir / "models"; }

  // Members are destroyed in reverse order: the sink is removed first, then the pool is released,
  // and the folder holding its database goes last.
  zelvora_test::TempDir dir_;
  Config config_;
  std::shared_ptr<db::Pool> pool_;
  Events events_;
};

TEST_F(FaceStartup, WithoutModelsParksQueuedPhotosThenALaterStartRequeuesThem) {
  auto state = start();
  auto slot = state->face.get();
  // A filled slot without a ready engine means that loading is over and there is none. An empty
  // slot would not tell that apart from a loader still at work.
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(slot->is_ready());
  EXPECT_TRUE(woken(state));
  auto ev = events_.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, Level::Warning);
  EXPECT_EQ(ev[0].second, "face models not found at " + models().string() +
                              " — face search disabled (run `brimvalent-server fetch-models` to enable it, then "
                              "restart)");
  // Only queued photos of events with face search on are parked.
  EXPECT_EQ(face_status(), (std::map<std::string, std::string>{
                               {"q_on", "unavailable"}, {"q_off", "queued"}, {"u_on", "unavailable"}, {"d_on", "done"}}));

  // Both files are needed before the second start, since either one alone counts as no models.
  fs::copy_file(testing::test_models_dir() / kDetModelFile, models() / kDetModelFile);
  fs::copy_file(testing::test_models_dir() / kRecModelFile, models() / kRecModelFile);
  auto later = start();
  slot = later->face.get();
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(slot->is_ready());
  EXPECT_TRUE(woken(later));
  ev = events_.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], std::make_pair(Level::Info, std::string("face engine ready — selfie search enabled")));
  // The two are u_on, unavailable from the beginning, and q_on, which the first start parked.
  // q_off was never parked and d_on is done, so neither is counted.
  EXPECT_EQ(ev[1], std::make_pair(Level::Info, std::string("re-queued 2 photos for face indexing")));
  EXPECT_EQ(face_status(), (std::map<std::string, std::string>{
                               {"q_on", "queued"}, {"q_off", "queued"}, {"u_on", "queued"}, {"d_on", "done"}}));

  // The engine in the slot works.
  image::Image img = testing::background_image(320, 320);
  testing::draw_face_at(img, 16, 10, 10, testing::person(1));
  // Loading alone does not prove that inference runs, so the engine from the slot has to find the
  // one face drawn on a plain background.
  auto dets = slot->engine->detect(img, 0.35f);
  ASSERT_TRUE(dets.ok());
  EXPECT_EQ(dets->size(), 1u);
}

TEST_F(FaceStartup, RecogniserAloneIsNoEngine) {
  fs::copy_file(testing::test_models_dir() / kRecModelFile, models() / kRecModelFile);
  auto state = start();
  ASSERT_TRUE(state->face.get().has_value());
  EXPECT_FALSE(state->face.get()->is_ready());
  // Treated like having no models at all, so the queued photo is parked.
  EXPECT_EQ(face_status().at("q_on"), "unavailable");
}

TEST_F(FaceStartup, BrokenModelIsAnErrorAndChangesNoPhoto) {
  std::ofstream(models() / kDetModelFile) << "garbage";
  // The recogniser must be present and intact: without it the loader would take the path for
  // missing models and never try to read the broken detector.
  fs::copy_file(testing::test_models_dir() / kRecModelFile, models() / kRecModelFile);
  auto state = start();
  ASSERT_TRUE(state->face.get().has_value());
  EXPECT_FALSE(state->face.get()->is_ready());
  EXPECT_TRUE(woken(state));
  auto ev = events_.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, Level::Error);
  // Only the beginning is compared, because the text after the colon comes from the library that
  // failed to read the file.
  const std::string prefix = "failed to load face models: loading face detection model (det_10g.onnx) from " +
                             (models() / kDetModelFile).string() + ": ";
  EXPECT_EQ(ev[0].second.substr(0, prefix.size()), prefix) << ev[0].second;
  // After a load error photos are neither parked nor re-queued: the queued one keeps waiting and
  // the unavailable one stays as it was.
  EXPECT_EQ(face_status().at("q_on"), "queued");
  EXPECT_EQ(face_status().at("u_on"), "unavailable");
}

// The server program with face models in its data folder, on a port that is taken: the start
// fails while the loader is still inside ONNX Runtime on another thread, and the process must end
// with the failed start's status all the same, not crash on its way out.
TEST(FaceStartupProgram, AStartThatFailsWhileTheModelsLoadEndsWithStatusOne) {
  auto bin = zelvora_server::testing::server_program();
  if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
  zelvora_test::TempDir dir;
  fs::create_directories(dir / "data" / "models");
  fs::create_directories(dir / "inbox");
  for (const char* file : {kDetModelFile, kRecModelFile})
    fs::copy_file(testing::test_models_dir() / file, dir / "data" / "models" / file);

  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor stays open through the loop, so each
  // server started on that port fails to bind.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  const uint16_t port = taken.local_endpoint().port();

  // How far the loader has come when the start fails varies between runs, so a crash on the way
  // out might not show in a single start.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    const fs::path log = dir / ("start-" + std::to_string(i) + ".log");
    zelvora_server::testing::ServerProcess server(*bin, dir / "data", dir / "inbox", "", log, std::nullopt, port);
    auto status = server.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "still running\n" << server.log_text();
    // A crash during shutdown ends the process by a signal rather than an exit status. WEXITSTATUS
    // means something only after a normal exit, hence the condition on the next check.
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << server.log_text();
    if (WIFEXITED(*status)) EXPECT_EQ(WEXITSTATUS(*status), 1) << server.log_text();
    // Ties status 1 to the reported failure of the start, as some other early exit could carry the
    // same number.
    EXPECT_NE(server.log_text().find("server stopped: "), std::string::npos) << server.log_text();
  }
}

}  // namespace
}  // namespace zelvora_server::faces
