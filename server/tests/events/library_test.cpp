// An event deleted from a library of many: the deletion's transaction holds the write lock for what
// the event holds, not for what the library holds, so the writes sent meanwhile (an edit through
// the API, a worker's status change on a connection of its own) go through within their busy
// timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/ids.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kOtherEvents = 9;
constexpr int kPerOtherEvent = 3000;
constexpr int kDeleted = 3000;

std::string hash_of(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

TEST(EventDeletion, InALargeLibraryLetsTheWritesSentMeanwhileThrough) {
  MemoryDir mem;
  TestServer srv(TestServerOptions{mem / "data", std::nullopt, std::nullopt});
  const Config& cfg = srv.state()->config;
  const std::string token = srv.admin_token();

  // 27,000 photos in nine events and 3,000 in the one to delete, written in one transaction.
  const std::string doomed = util::new_id();
  std::vector<std::string> others;
  for (int i = 0; i < kOtherEvents; ++i) others.push_back(util::new_id());
  std::string other_photo;
  auto written = srv.state()->pool->with_transaction([&](db::Conn& c) -> Status {
    int n = 0;
    for (const std::string& ev : others) {
      auto e = c.exec("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?1, ?2, 'Other', 't', 1)",
                      {ev, "other-" + ev});
      if (!e) return std::move(e).error();
    }
    auto e = c.exec("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?1, 'doomed', 'Doomed', 't', 2)",
                    {doomed});
    if (!e) return std::move(e).error();
    auto add = [&](const std::string& event_id) -> Status {
      const std::string id = util::new_id();
      if (other_photo.empty()) other_photo = id;
      auto p = c.exec(
          "INSERT INTO photos(id, event_id, orig_hash, filename, bytes, status, face_status, created_at) "
          "VALUES (?1, ?2, ?3, 'IMG.jpg', 1, 'ready', 'done', ?4)",
          {id, event_id, hash_of(n), int64_t(n)});
      ++n;
      if (!p) return std::move(p).error();
      return {};
    };
    for (const std::string& ev : others)
      for (int i = 0; i < kPerOtherEvent; ++i)
        if (auto s = add(ev); !s) return s;
    for (int i = 0; i < kDeleted; ++i)
      if (auto s = add(doomed); !s) return s;
    return {};
  });
  ASSERT_TRUE(written.ok()) << written.error().full();
  // The deleted event's files, taken out of the store with it.
  const int first_doomed = kOtherEvents * kPerOtherEvent;
  for (int i = first_doomed; i < first_doomed + kDeleted; ++i) {
    const std::string hash = hash_of(i);
    for (const fs::path& f : {cfg.orig_path(hash, "jpg"), cfg.web_path(hash), cfg.thumb_path(hash)}) {
      fs::create_directories(f.parent_path());
      write_file(f, {'x'});
    }
  }

  std::atomic<bool> deleting{false}, done{false};
  std::atomic<int> during{0};
  std::mutex m;
  std::vector<std::string> failures;
  auto failed = [&](std::string what) {
    std::lock_guard lk(m);
    failures.push_back(std::move(what));
  };
  std::thread editor([&] {
    for (int i = 0; !done; ++i) {
      const bool sent_during = deleting;
      const Reply r = srv.request("PATCH", "/api/events/" + others[1], R"({"title":"Edit )" + std::to_string(i) + "\"}",
                                  json_bearer(token));
      if (r.status != 200) failed("edit: " + std::to_string(r.status) + " " + r.body);
      else if (sent_during) ++during;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread worker([&] {
    // A worker's status change: a connection of its own with the pool's busy timeout.
    auto conn = db::Conn::open(cfg.db_path(), srv.state()->pool->options().busy_timeout);
    if (!conn) return failed("open: " + conn.error().full());
    for (int i = 0; !done; ++i) {
      const bool sent_during = deleting;
      auto n = (*conn)->exec("UPDATE photos SET error = ?1 WHERE id = ?2", {std::to_string(i), other_photo});
      if (!n) failed("status change: " + n.error().full());
      else if (sent_during) ++during;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  deleting = true;
  const Reply r = srv.request("DELETE", "/api/events/" + doomed, "", bearer(token));
  deleting = false;
  std::this_thread::sleep_for(20ms);
  done = true;
  editor.join();
  worker.join();

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  // The deletion answers once its transaction has committed, which on a slow machine may be before
  // any write that waited for it is answered: what counts is that writes sent meanwhile got through.
  EXPECT_GE(during.load(), 1) << "no write was sent while the deletion ran";
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", {doomed}), 0);
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM photos"), kOtherEvents * kPerOtherEvent);
  // The files go once the deletion has answered.
  EXPECT_TRUE(wait_until([&] {
    return fs::is_empty(cfg.data_dir / "thumbs") && fs::is_empty(cfg.data_dir / "web") &&
           !fs::exists(cfg.orig_path(hash_of(first_doomed), "jpg")) &&
           !fs::exists(cfg.orig_path(hash_of(first_doomed + kDeleted - 1), "jpg"));
  }));
}

}  // namespace
