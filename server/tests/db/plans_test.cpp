// The statements of the user-facing paths and of the start cost what their event (or the work
// waiting) holds, not what the library holds: each is served by an index. The statements are the
// server's own, recorded as it runs them (the routes, the deletions, the store recovery, the
// workers' queue polls, the start's updates), and their query plans are read from SQLite: no full
// scan of `photos` or `faces`, no count that reads table rows, no queue poll that sorts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/faces/engine.hpp"
#include "server/photos/content.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/recovery.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;

namespace {

// Every statement text prepared in the process while recording is on.
struct Recorder {
  std::mutex m;
  std::set<std::string> seen;
  bool on = false;

  static Recorder& get() {
    static auto* r = new Recorder();  // connections may report statements until the process ends
    return *r;
  }
  std::set<std::string> statements() {
    std::lock_guard lk(m);
    return seen;
  }
  bool saw(const std::string& needle) {
    std::lock_guard lk(m);
    for (const auto& s : seen)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
};

int on_trace(unsigned, void*, void* p, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (!sql) return 0;
  Recorder& r = Recorder::get();
  std::lock_guard lk(r.m);
  if (r.on) r.seen.insert(sql);
  return 0;
}

int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
  return SQLITE_OK;
}

// The query plan of a statement, one detail line each, read on a connection of its own.
std::vector<std::string> plan_of(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("open " + db_file.string());
  }
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> lines;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    throw std::runtime_error("explain: " + msg + ": " + sql);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return lines;
}

// The photo and face tables, by name or by the aliases the server's statements give them.
bool is_large(const std::string& name) { return name == "photos" || name == "p" || name == "faces" || name == "f"; }

std::string word_after(const std::string& line, const std::string& verb) {
  if (!line.starts_with(verb + " ")) return "";
  const std::string rest = line.substr(verb.size() + 1);
  return rest.substr(0, rest.find(' '));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n    " + l;
  return out;
}

bool touches_large_table(const std::string& sql) {
  const bool reads = sql.starts_with("SELECT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE");
  return reads && (sql.find("photos") != std::string::npos || sql.find("faces") != std::string::npos);
}

struct Expected {
  const char* what;
  const char* needle;     // a piece of the statement's text
  bool covering = false;  // its searches of photos read the index alone (counts)
  bool unsorted = false;  // no sort: the index gives the order (queue polls)
  bool kept = false;      // reads no photo at all: its counts are kept per event
  // Reads every entry of an index, and nothing else: the start after a crash, which judges the
  // store's files against every photo's content once.
  bool whole_index = false;
};

const Expected kExpected[] = {
    {"event list with its counts", "AS faces_done FROM events e ORDER BY e.created_at DESC", true, false, true},
    {"one event with its counts", "AS faces_done FROM events e WHERE e.id = ?1", true, false, true},
    {"dashboard cover: count", "SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status=?2", true},
    {"dashboard cover: page", "FROM photos WHERE event_id=?1 AND status=?2 ORDER BY created_at DESC"},
    {"photo page", "FROM photos WHERE event_id=?1 ORDER BY created_at DESC, id DESC"},
    {"gallery summary", "COALESCE(SUM(status='ready'), 0)", true},
    {"gallery page", "FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at DESC, id DESC"},
    {"gallery count", "SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status='ready'", true},
    {"photo page: count", "SELECT COUNT(*) FROM photos WHERE event_id=?1", true},
    {"photo file: its photo", "FROM photos WHERE id = ?1"},
    {"guest ZIP: a chosen photo", "FROM photos p WHERE p.id = ?1 AND p.event_id = ?2 AND p.status = 'ready'"},
    {"event ZIP", "FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at ASC", false, true},
    {"event deletion: its contents noted", "SELECT DISTINCT orig_hash, ext FROM photos WHERE event_id = ?1"},
    {"photo deletion: its content noted", "SELECT orig_hash, ext FROM photos WHERE id = ?1"},
    {"photo deletion", "DELETE FROM photos WHERE id = ?1"},
    {"removal of freed files: who names a content", "SELECT ext FROM photos WHERE orig_hash = ?1", true},
    {"ingest: whether a photo names an original", "SELECT 1 FROM photos WHERE orig_hash = ?1 AND ext = ?2", true},
    {"store recovery after a crash: every named content", "SELECT orig_hash, ext FROM photos ORDER BY orig_hash, ext",
     true, true, false, true},
    {"queue poll", "FROM photos WHERE status='queued' ORDER BY created_at ASC LIMIT 1", false, true},
    {"face queue poll", "e.face_enabled=1 ORDER BY p.created_at ASC LIMIT 1", false, true},
    {"start: photos cut short", "SET status='queued' WHERE status='processing'"},
    {"start: faces cut short", "SET face_status='queued' WHERE face_status='processing'"},
    {"start: faces switched off", "SET face_status='disabled' WHERE status='ready' AND face_status='queued'"},
    {"start: no face engine", "SET face_status='unavailable' WHERE face_status='queued'"},
    {"start: face engine ready", "SET face_status='queued' WHERE face_status='unavailable'"},
    {"face search switched off: faces", "DELETE FROM faces WHERE photo_id IN (SELECT id FROM photos WHERE event_id=?1)"},
    {"face search switched off: photos", "SET face_status='disabled' WHERE event_id=?1"},
    {"face search switched on", "SET face_status='queued' WHERE event_id=?1 AND status='ready'"},
};

fs::path data_with_models(const fs::path& dir) {
  fs::create_directories(dir / "models");
  const fs::path models = faces::testing::test_models_dir();
  fs::copy_file(models / faces::kDetModelFile, dir / "models" / faces::kDetModelFile);
  fs::copy_file(models / faces::kRecModelFile, dir / "models" / faces::kRecModelFile);
  return dir;
}

TEST(QueryPlans, EveryStatementOfTheUserFacingPathsAndOfTheStartSearchesAnIndex) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(install));
  Recorder& rec = Recorder::get();
  {
    std::lock_guard lk(rec.m);
    rec.on = true;
  }
  TempDir dir;
  fs::path db_file;
  {
    // A photo cut short by the previous process, so that the start's updates have work.
    {
      LocalState ls(dir.path() / "data");
      const std::string ev = ls.add_event(false);
      ls.add_photo(ev, std::string(64, 'a'), "jpg", "processing", "processing");
    }
    TestServer srv(TestServerOptions{dir.path() / "data", std::nullopt, std::nullopt});
    db_file = srv.state()->config.db_path();
    const std::string token = admin_token(srv);
    TestEvent event = insert_event(srv);
    TestEvent other = insert_event(srv);
    std::string slug = sql_query(srv, "SELECT slug FROM events WHERE id = ?1", {event.id})[0].text("slug").value();
    std::vector<TestPhoto> photos;
    for (int i = 0; i < 3; ++i) {
      photos.push_back(insert_photo(srv, event.id));
      put_original(srv, photos.back().orig_hash, "jpg", "original");
    }
    const TestPhoto kept = insert_photo(srv, other.id);

    const Headers admin = bearer(token);
    EXPECT_EQ(srv.get("/api/events", admin).status, 200);
    EXPECT_EQ(srv.get("/api/events/" + event.id, admin).status, 200);
    EXPECT_EQ(srv.get("/api/events/" + event.id + "/photos?status=ready&limit=1", admin).status, 200);
    EXPECT_EQ(srv.get("/api/events/" + event.id + "/photos?limit=2&offset=1", admin).status, 200);
    EXPECT_EQ(srv.get("/api/g/" + slug + "/summary").status, 200);
    EXPECT_EQ(srv.get("/api/g/" + slug + "/photos?limit=2&offset=1").status, 200);
    EXPECT_EQ(srv.get("/api/g/" + slug + "/info").status, 200);
    EXPECT_EQ(srv.get("/api/photos/" + photos[1].id + "/file?variant=orig", admin).status, 200);
    const Headers json_body = {{"content-type", "application/json"}};
    EXPECT_EQ(srv.request("POST", "/api/g/" + slug + "/faces/download",
                          nlohmann::json({{"photo_ids", {photos[1].id, photos[2].id}}}).dump(), json_body)
                  .status,
              200);
    EXPECT_EQ(srv.get("/api/events/" + event.id + "/download.zip", admin).status, 200);
    EXPECT_EQ(srv.request("PATCH", "/api/events/" + event.id, R"({"face_enabled":false})", json_bearer(token)).status,
              200);
    EXPECT_EQ(srv.request("PATCH", "/api/events/" + event.id, R"({"face_enabled":true})", json_bearer(token)).status,
              200);
    EXPECT_EQ(srv.request("DELETE", "/api/photos/" + photos[0].id, "", admin).status, 200);
    EXPECT_EQ(srv.request("DELETE", "/api/events/" + event.id, "", admin).status, 200);

    // Files an older server's deletion had set aside and put in its trash, and the original of an
    // upload cut short: the start after a crash, then the removal of what is on the list.
    const Config& cfg = srv.state()->config;
    write_file(cfg.data_dir / "web" / (".zv-del-" + std::string(64, 'b') + ".jpg"), {'x'});
    fs::create_directories(cfg.data_dir / "thumbs" / ".zv-del-abcdefghjkmn");
    write_file(cfg.data_dir / "thumbs" / ".zv-del-abcdefghjkmn" / (std::string(64, 'b') + ".jpg"), {'x'});
    put_original(srv, std::string(64, 'f'), "jpg", "stranded");
    put_original(srv, kept.orig_hash, "jpg", "original");
    put_original(srv, kept.orig_hash, "png", "twin");
    ASSERT_TRUE(photos::recover_after_crash(*srv.state()->pool, cfg).ok());
    ASSERT_TRUE(photos::remove_freed_now(*srv.state()->pool, cfg).ok());
    // An upload of a content, then of the same bytes again under another extension: a duplicate,
    // whose original goes again.
    for (const char* name : {"again.jpg", "again.png"}) {
      photos::Incoming again = received_file(srv, "again");
      ASSERT_TRUE(photos::store_photo(*srv.state()->pool, cfg, other.id, name, fs::path(name).extension().string().substr(1),
                                      again).ok());
    }
    EXPECT_TRUE(wait_until([&] {
      return rec.saw("WHERE status='queued' ORDER BY created_at") && rec.saw("SET face_status='unavailable'");
    }));
  }
  {
    // With a face engine: its loader's update and the face queue poll.
    TestServer srv(TestServerOptions{data_with_models(dir.path() / "faces"), std::nullopt, std::nullopt});
    EXPECT_TRUE(wait_until([&] { return rec.saw("e.face_enabled=1 ORDER BY p.created_at ASC LIMIT 1"); },
                           std::chrono::seconds(60)));
  }
  {
    std::lock_guard lk(rec.m);
    rec.on = false;
  }

  const std::set<std::string> statements = rec.statements();
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.what);
    size_t found = 0;
    for (const std::string& sql : statements) {
      if (sql.find(e.needle) == std::string::npos) continue;
      ++found;
      const auto plan = plan_of(db_file, sql);
      for (const std::string& line : plan) {
        const std::string searched = word_after(line, "SEARCH");
        if (e.covering && is_large(searched))
          EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << "reads table rows: " << sql << joined(plan);
        if (e.unsorted) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << "sorts: " << sql << joined(plan);
        if (e.kept)
          EXPECT_FALSE(is_large(searched) || is_large(word_after(line, "SCAN"))) << "counts photos: " << sql << joined(plan);
        if (e.whole_index)
          EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << "reads table rows: " << sql << joined(plan);
      }
    }
    EXPECT_GE(found, 1u) << "not run: " << e.needle;
  }
  // No statement the server ran reads the whole of a large table.
  size_t checked = 0;
  for (const std::string& sql : statements) {
    if (!touches_large_table(sql)) continue;
    const bool whole_index = std::any_of(std::begin(kExpected), std::end(kExpected), [&](const Expected& e) {
      return e.whole_index && sql.find(e.needle) != std::string::npos;
    });
    if (whole_index) continue;
    ++checked;
    const auto plan = plan_of(db_file, sql);
    for (const std::string& line : plan)
      EXPECT_FALSE(is_large(word_after(line, "SCAN"))) << "scans: " << sql << joined(plan);
  }
  EXPECT_GE(checked, std::size(kExpected));
}

}  // namespace
