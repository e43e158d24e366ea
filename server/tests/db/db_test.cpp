/*
 * Exercises the SQLite layer from the schema up to the connection pool. Tests reach the database
 * either through with_conn and acquire, which return their result directly, or through pool calls
 * that return a Task, which block_on runs on the shared io context. Failures travel as Result or
 * Status: must turns an unexpected one into an exception, while tests of a failure inspect its
 * kind and text. Schema tests mostly start from the rows that SchemaTest inserts, and the others
 * build a small database of their own in a temporary folder. Concurrency tests hold leases on
 * purpose, so the order in which leases are taken and released matters there.
 */
#include "server/db/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "server/util/ids.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zelvora_server::db;
using zelvora_test::TempDir;

namespace {

// Starts the task on the io context and blocks the caller on a future; an exception that escapes
// the task is rethrown by get(). Do not call it from a thread that runs the io context: that
// thread would wait for work it may itself have to resume.
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(zelvora::rt::io(), std::move(task), asio::use_future).get();
}

// Throws on failure because the ASSERT macros work only in functions returning void. An exception
// that leaves the test body is reported as a failure of that test.
std::shared_ptr<Pool> open_pool(const fs::path& file, Pool::Options opts = {}) {
  auto p = Pool::open(file, opts);
  if (!p) throw std::runtime_error(p.error().full());
  return *p;
}

// Unwraps a result that the test needs but does not examine. The error text goes into the
// exception, so the report still shows why the step failed.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full());
  return std::move(r).value();
}
void must(Status s) {
  if (!s) throw std::runtime_error(s.error().full());
}

// A database with the schema and one event, one user.
class SchemaTest : public testing::Test {
 protected:
  // Seeds one user and two events. The foreign keys of photos and sessions need these parents, and
  // two events let a test check that a change to one leaves the other alone.
  void SetUp() override {
    pool = open_pool(tmp / "zelvora.db");
    must(pool->run_schema_sync());
    must(pool->with_conn([](Conn& c) -> Status {
      for (const char* sql : {
               "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u1', 'admin', 'h', 1)",
               "INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e1', 'one', 'One', 't1', 1)",
               "INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e2', 'two', 'Two', 't2', 1)",
           }) {
        if (auto r = c.exec(sql); !r) return std::move(r).error();
      }
      return {};
    }));
  }

  // Returns the result without unwrapping it, so a test can examine a refused insert. On success
  // the value is the number of rows inserted. Columns that are not named here take the defaults of
  // the table.
  Result<int64_t> insert_photo(const std::string& id, const std::string& event, const std::string& hash) {
    return pool->with_conn([&](Conn& c) {
      return c.exec("INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES (?1, ?2, ?3, 'f.jpg', 10, ?4)",
                    {id, event, hash, zelvora_server::util::now_ms()});
    });
  }

  // The statement must yield a row with an integer in its first column, because the optional row
  // is dereferenced without a check. COUNT(*) without GROUP BY meets this even on an empty table,
  // where it gives one row holding 0.
  int64_t count(const std::string& sql) {
    return pool->with_conn([&](Conn& c) -> Result<int64_t> {
      auto row = c.query_opt(sql);
      if (!row) return std::move(row).error();
      return (*row)->i64(0);
    }).value();
  }

  // Declared before the pool, so it is destroyed after it: the pool goes away while the folder
  // object still exists.
  TempDir tmp;
  std::shared_ptr<Pool> pool;
};

}  // namespace

TEST(Schema, EmptyFolderGetsEveryTableIndexAndTriggerAndRerunChangesNothing) {
  TempDir tmp;
  const fs::path file = tmp / "zelvora.db";
  std::vector<std::string> objects;
  {
    // This pool leaves scope before the second one opens the file, so the second start has just
    // the database on disk to go by.
    auto pool = open_pool(file);
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(block_on(pool->run_schema()).ok());
    auto rows = must(pool->with_conn([](Conn& c) {
      // Leaves out SQLite's own objects, such as the automatic indexes behind UNIQUE constraints.
      // Sorting by type and then name gives the fixed order of the expected list.
      return c.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    }));
    for (const auto& r : rows) objects.push_back(must(r.text("type")) + " " + must(r.text("name")));
    EXPECT_EQ(objects, (std::vector<std::string>{
                           "index idx_faces_photo", "index idx_photos_content", "index idx_photos_event_created",
                           "index idx_photos_event_hash", "index idx_photos_event_status",
                           "index idx_photos_face_status", "index idx_photos_status", "table event_stats",
                           "table events", "table faces", "table photos", "table sessions", "table store_removals",
                           "table users", "trigger event_stats_photo_delete", "trigger event_stats_photo_insert",
                           "trigger event_stats_photo_update"}));
    // This row is the witness for the second start: it would be gone if running the schema again
    // recreated the table.
    must(pool->with_conn([](Conn& c) {
      return c.exec("INSERT INTO users (id, username, password_hash, created_at) VALUES ('u', 'n', 'h', 5)");
    }));
  }
  // A second start on the same folder: the schema runs again and nothing changes.
  auto pool = open_pool(file);
  ASSERT_TRUE(block_on(pool->run_schema()).ok());
  // The sql column holds the CREATE text of each object, so a changed definition shows up as well
  // as an added or lost object. Automatic indexes have NULL there, which is why the raw values are
  // compared instead of decoded text.
  auto sql_before = must(pool->with_conn([](Conn& c) { return c.query("SELECT sql FROM sqlite_master"); }));
  ASSERT_TRUE(pool->run_schema_sync().ok());
  auto sql_after = must(pool->with_conn([](Conn& c) { return c.query("SELECT sql FROM sqlite_master"); }));
  ASSERT_EQ(sql_before.size(), sql_after.size());
  for (size_t i = 0; i < sql_before.size(); ++i) EXPECT_EQ(sql_before[i].values(), sql_after[i].values());
  auto user = must(pool->with_conn([](Conn& c) { return c.query_opt("SELECT username, created_at FROM users"); }));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(must(user->text("username")), "n");
  EXPECT_EQ(must(user->i64("created_at")), 5);
}

TEST(Schema, ADatabaseMadeBeforeTheLibraryIndexesAndCountsGainsThemAndKeepsItsRows) {
  TempDir tmp;
  const fs::path file = tmp / "zelvora.db";
  const std::vector<std::string> added = {"idx_photos_content", "idx_photos_event_status", "idx_photos_face_status",
                                          "idx_photos_status"};
  {
    // The database as the earlier schemas left it: the same tables, without the four indexes, the
    // event counts and the list of freed files, with the index on the content hash alone.
    auto pool = open_pool(file);
    must(pool->run_schema_sync());
    // Works backwards from the current schema: it runs that first, then removes what the older
    // form lacked and puts the old index back.
    must(pool->with_conn([&](Conn& c) -> Status {
      for (const auto& name : added)
        if (auto r = c.exec("DROP INDEX " + name); !r) return std::move(r).error();
      // The triggers are dropped before the photos are inserted. Left in place, they would fail on
      // the missing event_stats table, and the inserts with them.
      for (const char* sql : {
               "DROP TRIGGER event_stats_photo_insert", "DROP TRIGGER event_stats_photo_delete",
               "DROP TRIGGER event_stats_photo_update", "DROP TABLE event_stats", "DROP TABLE store_removals",
               "CREATE INDEX idx_photos_hash ON photos(orig_hash)",
               "INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e1', 'one', 'One', 't1', 1)",
               "INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e2', 'two', 'Two', 't2', 1)",
               "INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES ('p1', 'e1', 'h', 'a.jpg', 1, 1)",
               "INSERT INTO photos (id, event_id, orig_hash, filename, bytes, status, face_status, created_at) "
               "VALUES ('p2', 'e1', 'h2', 'b.jpg', 1, 'ready', 'done', 1)",
           })
        if (auto r = c.exec(sql); !r) return std::move(r).error();
      return {};
    }));
  }
  auto pool = open_pool(file);
  ASSERT_TRUE(block_on(pool->run_schema()).ok());
  auto rows = must(pool->with_conn([](Conn& c) {
    return c.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }));
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(must(r.text("name")));
  for (const auto& name : added) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // The old index was created by hand above, so finding it gone shows that the schema run drops
  // it.
  EXPECT_EQ(std::find(names.begin(), names.end(), "idx_photos_hash"), names.end()) << "replaced by idx_photos_content";
  EXPECT_EQ(must(pool->with_conn([](Conn& c) { return c.query("SELECT * FROM store_removals"); })).size(), 0u);
  auto photo = must(pool->with_conn([](Conn& c) { return c.query_opt("SELECT id FROM photos WHERE orig_hash = 'h'"); }));
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(must(photo->text("id")), "p1");
  // The photos it held are counted once, and counted on from then on.
  must(pool->run_schema_sync());
  must(pool->with_conn([](Conn& c) {
    return c.exec("INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES ('p3', 'e2', 'h', 'c.jpg', 1, 1)");
  }));
  auto stats = must(pool->with_conn([](Conn& c) {
    return c.query("SELECT event_id, total, ready, pending, faces_done FROM event_stats ORDER BY event_id");
  }));
  ASSERT_EQ(stats.size(), 2u);
  // e1 holds p1, queued by default, and p2, ready with its faces done: total 2, ready 1, pending
  // 1, faces done 1. The schema has run twice since the upgrade began; counting the existing
  // photos again on the second run would have made the total 4.
  EXPECT_EQ(stats[0].values(), (std::vector<Value>{std::string("e1"), int64_t(2), int64_t(1), int64_t(1), int64_t(1)}));
  // e2 had no photos during the upgrade. Its counts come from p3 alone, inserted afterwards and
  // still queued, so they show that the recreated trigger works.
  EXPECT_EQ(stats[1].values(), (std::vector<Value>{std::string("e2"), int64_t(1), int64_t(0), int64_t(1), int64_t(0)}));
}

// exec_batch adds no transaction of its own. A schema run that stops halfway therefore keeps what
// it has done, and the statements must tolerate being run again.
TEST(Schema, FailingStatementLeavesEarlierOnesInEffect) {
  TempDir tmp;
  auto pool = open_pool(tmp / "x.db");
  auto st = pool->with_conn([](Conn& c) { return c.exec_batch("CREATE TABLE a (x); CREATE TABLE a (x); CREATE TABLE b (x);"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), zelvora::ErrorKind::Database);
  EXPECT_EQ(st.error().full(), "table a already exists");
  auto names = must(pool->with_conn([](Conn& c) { return c.query("SELECT name FROM sqlite_master ORDER BY name"); }));
  // The first statement took effect, the second failed, and the batch stopped before it reached
  // table b.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(must(names[0].text(0)), "a");
}

// The event list reads its counts from event_stats: after every kind of change of the photos they
// must equal counting the photos themselves.
TEST_F(SchemaTest, EventCountsFollowEveryChangeOfThePhotos) {
  // Counts the photos directly. The LEFT JOIN keeps events without photos; SUM is NULL for them,
  // and COALESCE turns that into 0 so that the rows can match the stored counts.
  const char* const truth =
      "SELECT e.id, COUNT(p.id), COALESCE(SUM(p.status = 'ready'), 0), "
      "COALESCE(SUM(p.status IN ('queued','processing')), 0), COALESCE(SUM(p.face_status = 'done'), 0) "
      "FROM events e LEFT JOIN photos p ON p.event_id = e.id GROUP BY e.id ORDER BY e.id";
  // Reads the counts kept by the triggers. An event without a row in event_stats reads as zeros,
  // so a missing row and a row of zeros are equally acceptable.
  const char* const kept =
      "SELECT e.id, COALESCE(s.total, 0), COALESCE(s.ready, 0), COALESCE(s.pending, 0), COALESCE(s.faces_done, 0) "
      "FROM events e LEFT JOIN event_stats s ON s.event_id = e.id ORDER BY e.id";
  // The steps build on one another: each starts from the photos that the previous steps left, so
  // moving, adding or removing one changes what later steps test.
  struct Step {
    const char* name;
    const char* sql;
  } steps[] = {
      {"photos arrive", "INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES "
                        "('p1','e1','h1','a',1,1), ('p2','e1','h2','b',1,2), ('p3','e2','h1','c',1,3), ('p4','e1','h4','d',1,4)"},
      {"a photo arrives ready", "INSERT INTO photos (id, event_id, orig_hash, filename, bytes, status, face_status, created_at) "
                                "VALUES ('p5','e2','h5','e',1,'ready','done',5)"},
      {"claimed", "UPDATE photos SET status = 'processing' WHERE id IN ('p1','p2')"},
      {"ready", "UPDATE photos SET status = 'ready' WHERE id = 'p1'"},
      {"failed", "UPDATE photos SET status = 'failed', error = 'x' WHERE id = 'p2'"},
      {"faces done", "UPDATE photos SET face_status = 'done' WHERE id = 'p1'"},
      {"a column the counts do not read", "UPDATE photos SET width = 10, error = '' WHERE id = 'p1'"},
      {"the same status again", "UPDATE photos SET status = status, face_status = face_status"},
      {"requeued at a start", "UPDATE photos SET status = 'queued' WHERE status IN ('processing','failed')"},
      {"moved to another event", "UPDATE photos SET event_id = 'e2' WHERE id = 'p4'"},
      {"a photo deleted", "DELETE FROM photos WHERE id = 'p1'"},
      {"a duplicate refused", "INSERT OR IGNORE INTO photos (id, event_id, orig_hash, filename, bytes, created_at) "
                              "VALUES ('p9','e1','h2','x',1,9)"},
      {"an event deleted with its photos", "DELETE FROM events WHERE id = 'e2'"},
      {"every photo deleted", "DELETE FROM photos"},
      {"photos of a new event", "INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e3','three','Three','t3',1); "
                                "INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES ('p6','e3','h6','f',1,6)"},
  };
  // Copies each row into a plain list of values, so that two whole results can be compared with
  // ==.
  auto rows_of = [&](const char* sql) {
    return must(pool->with_conn([sql](Conn& c) -> Result<std::vector<std::vector<Value>>> {
      auto rows = c.query(sql);
      if (!rows) return std::move(rows).error();
      std::vector<std::vector<Value>> out;
      for (const auto& r : *rows) out.push_back(r.values());
      return out;
    }));
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // exec_batch is needed because the last step holds two statements, which exec would refuse.
    must(pool->with_conn([&](Conn& c) { return c.exec_batch(step.sql); }));
    // After the first step both queries give e1 three photos, all pending, and e2 one. After p4
    // moves, e1 has total 2, ready 1, pending 1, faces done 1, and e2 has total 3, ready 1,
    // pending 2, faces done 1: a move must be taken from one event and added to the other.
    // Comparing after each step names the first change that breaks the counts, before a later one
    // could hide it.
    EXPECT_EQ(rows_of(kept), rows_of(truth));
  }
}

TEST_F(SchemaTest, PhotoRowDefaults) {
  // The helper leaves out the columns read below, so their values come from the table definition.
  ASSERT_TRUE(insert_photo("p1", "e1", "h1").ok());
  auto row = must(pool->with_conn([](Conn& c) {
    return c.query_opt("SELECT status, face_status, width, height, ext, error, taken_at FROM photos WHERE id = ?1", {"p1"});
  }));
  ASSERT_TRUE(row);
  EXPECT_EQ(must(row->text("status")), "queued");
  EXPECT_EQ(must(row->text("face_status")), "queued");
  EXPECT_EQ(must(row->i64("width")), 0);
  EXPECT_EQ(must(row->i64("height")), 0);
  EXPECT_EQ(must(row->text("ext")), "jpg");
  EXPECT_EQ(must(row->text("error")), "");
  // An unknown time is NULL, read as an empty optional, while a missing error is empty text.
  // Reading taken_at with i64 would fail here.
  EXPECT_EQ(must(row->opt_i64("taken_at")), std::nullopt);

  auto ev = must(pool->with_conn([](Conn& c) {
    return c.query_opt("SELECT partner_a, partner_b, event_date, pin, face_enabled FROM events WHERE id = 'e1'");
  }));
  EXPECT_EQ(must(ev->text("pin")), "");
  EXPECT_EQ(must(ev->boolean("face_enabled")), true);
  // The statement leaves out kind, so the count below finds the row only if the default is 'web'.
  auto s = pool->with_conn([](Conn& c) {
    return c.exec("INSERT INTO sessions (token, user_id, expires_at) VALUES ('t', 'u1', 1)");
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE kind = 'web'"), 1);
}

TEST_F(SchemaTest, OneContentPerEvent) {
  ASSERT_TRUE(insert_photo("p1", "e1", "h").ok());
  auto dup = insert_photo("p2", "e1", "h");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), zelvora::ErrorKind::Database);
  // The message names both columns, which shows that the pair is unique and not the hash alone.
  EXPECT_NE(dup.error().full().find("UNIQUE constraint failed: photos.event_id, photos.orig_hash"), std::string::npos)
      << dup.error().full();

  auto skipped = pool->with_conn([](Conn& c) {
    return c.exec("INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES (?1, ?2, ?3, 'f', 1, 1) "
                  "ON CONFLICT(event_id, orig_hash) DO NOTHING",
                  {"p3", "e1", "h"});
  });
  ASSERT_TRUE(skipped.ok());
  // Skipping a duplicate is a success with 0 changed rows. A caller that uses this form must look
  // at the count to learn whether its photo was stored.
  EXPECT_EQ(*skipped, 0);
  EXPECT_TRUE(insert_photo("p4", "e2", "h").ok());  // the same content in another event
  // p1 and p4 remain; neither p2 nor p3 was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 2);
}

TEST_F(SchemaTest, DeletesCascade) {
  ASSERT_TRUE(insert_photo("p1", "e1", "h1").ok());
  ASSERT_TRUE(insert_photo("p2", "e2", "h2").ok());
  // Two faces on p1 and one on p2, so that deleting e1 must remove exactly two and leave f3.
  for (auto [face, photo] : {std::pair{"f1", "p1"}, std::pair{"f2", "p1"}, std::pair{"f3", "p2"}}) {
    ASSERT_TRUE(pool->with_conn([&](Conn& c) {
      return c.exec("INSERT INTO faces (id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?1, ?2, 0, 0, 1, 1, 0.9, ?3)",
                    {face, photo, Blob{1, 2, 3}});
    }).ok());
  }
  ASSERT_TRUE(pool->with_conn([](Conn& c) {
    return c.exec("INSERT INTO sessions (token, user_id, kind, expires_at) VALUES ('t', 'u1', 'agent', 1)");
  }).ok());

  // The result is 1 although a photo and two faces go as well: SQLite's change count leaves out
  // rows removed by foreign key actions. The counts below check those separately.
  EXPECT_EQ(*pool->with_conn([](Conn& c) { return c.exec("DELETE FROM events WHERE id = ?1", {"e1"}); }), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE photo_id = 'p2'"), 1);

  // Deletes a photo directly, so the step from photo to faces is tested without the event above
  // it.
  EXPECT_EQ(*pool->with_conn([](Conn& c) { return c.exec("DELETE FROM photos WHERE id = 'p2'"); }), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);

  // Sessions belong to users, a branch that the event deletions above do not touch.
  EXPECT_EQ(*pool->with_conn([](Conn& c) { return c.exec("DELETE FROM users"); }), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SchemaTest, ForeignKeysAndWalOnEveryConnection) {
  // Take all eight connections at once so that seven of them are newly opened ones.
  std::vector<Pool::Lease> leases;
  // The leases stay in the vector, so the pool cannot hand out the same connection twice.
  // Releasing each one inside the loop would test a single connection eight times.
  for (int i = 0; i < 8; ++i) leases.push_back(must(pool->acquire()));
  EXPECT_EQ(pool->open_count(), 8u);
  // SQLite keeps foreign_keys and busy_timeout per connection, so one connection set up correctly
  // says nothing about the next. WAL mode is a property of the database file.
  for (auto& l : leases) {
    EXPECT_EQ(must(must(l->query_opt("PRAGMA foreign_keys"))->i64(0)), 1);
    EXPECT_EQ(must(must(l->query_opt("PRAGMA journal_mode"))->text(0)), "wal");
    EXPECT_EQ(must(must(l->query_opt("PRAGMA busy_timeout"))->i64(0)), 5000);
    // A new token each time rules out a clash of tokens, so the unknown user is left as the reason
    // for the refusal.
    auto r = l->exec("INSERT INTO sessions (token, user_id, expires_at) VALUES (?1, 'nobody', 1)", {zelvora_server::util::new_id()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "FOREIGN KEY constraint failed");
  }
  // Checked while the leases are still held: SQLite normally removes both files when the last
  // connection closes.
  EXPECT_TRUE(fs::exists(tmp / "zelvora.db-wal"));
  EXPECT_TRUE(fs::exists(tmp / "zelvora.db-shm"));
}

TEST(Conn, ValuesRoundTripAndDecodeStrictly) {
  TempDir tmp;
  auto conn = must(Conn::open(tmp / "v.db"));
  ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)").ok());
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold just "a".
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)",
                         {int64_t{-9007199254740993}, 0.5120000243186951, with_nul, Blob{}, opt(std::optional<int64_t>())})
                  .ok());
  // Seven columns, numbered from 0: position 6 is seven, and position 7 is the first one out of
  // range.
  auto row = must(conn->query_opt("SELECT i, r, s, b, n, typeof(b) AS tb, 7 AS seven FROM t"));
  ASSERT_TRUE(row);
  // This is -(2^53 + 1), which a double cannot represent. A detour through floating point would
  // return a neighbouring value.
  EXPECT_EQ(must(row->i64("i")), -9007199254740993);
  EXPECT_EQ(must(row->real("r")), 0.5120000243186951);
  EXPECT_EQ(must(row->text("s")), with_nul);
  EXPECT_EQ(must(row->text("tb")), "blob") << "an empty byte string must be stored as a blob, not NULL";
  EXPECT_EQ(must(row->blob("b")), Blob{});
  EXPECT_EQ(must(row->opt_i64("n")), std::nullopt);
  EXPECT_EQ(must(row->real("seven")), 7.0);  // an INTEGER reads as a float where one is wanted
  EXPECT_EQ(must(row->i64(6)), 7);
  EXPECT_EQ(row->at("seven"), Value(int64_t{7}));

  // What must not decode: a NULL as a number, text as a number, a float as an integer, a missing
  // column — all database errors naming the column.
  struct Bad {
    // The results are produced while the array is filled and examined in the loop below, so each
    // failed read is stored together with the message it should carry.
    Result<int64_t> r;
    std::string message;
  } bad[] = {
      {row->i64("n"), "column n: expected INTEGER, found NULL"},
      {row->i64("s"), "column s: expected INTEGER, found TEXT"},
      {row->i64("r"), "column r: expected INTEGER, found REAL"},
      {row->i64("missing"), "no column named missing"},
      {row->i64(7), "no column 7 in a row of 7"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.r.ok());
    EXPECT_EQ(b.r.error().kind(), zelvora::ErrorKind::Database);
    EXPECT_EQ(b.r.error().full(), b.message);
  }
  // The other readers are just as strict: an integer is not text, and text is neither a boolean
  // nor a blob.
  EXPECT_FALSE(row->text("i").ok());
  EXPECT_FALSE(row->boolean("s").ok());
  EXPECT_FALSE(row->blob("s").ok());
  // at gives Null for a column that does not exist, the same as for a stored NULL. Code that must
  // tell the two apart needs a typed reader, which reports the missing name.
  EXPECT_TRUE(std::holds_alternative<Null>(row->at("missing")));
}

TEST(Conn, StatementMistakesAreDatabaseErrors) {
  TempDir tmp;
  auto conn = must(Conn::open(tmp / "v.db"));
  ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (x INTEGER NOT NULL)").ok());
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string message;
  } cases[] = {
      {"INSERT INTO t VALUES (?1)", {}, "the statement takes 1 parameters, 0 given"},
      {"INSERT INTO t VALUES (?1)", {int64_t{1}, int64_t{2}}, "the statement takes 1 parameters, 2 given"},
      {"INSERT INTO t VALUES (?1)", {Null{}}, "NOT NULL constraint failed: t.x"},
      {"INSERT INTO nowhere VALUES (1)", {}, "no such table: nowhere"},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", {}, "more than one statement in the SQL text"},
      {"  ", {}, "no statement in the SQL text"},
  };
  for (auto& c : cases) {
    // The parameter count has to match exactly. SQLite itself treats an unbound parameter as NULL,
    // so a forgotten value would otherwise be stored silently or reported as a different error.
    auto r = conn->exec(c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind(), zelvora::ErrorKind::Database);
    EXPECT_EQ(r.error().full(), c.message);
  }
  // No case may leave a row behind. This matters most for the text with two statements: its first
  // insert is valid by itself, so the text must be refused before that part runs.
  EXPECT_EQ(must(must(conn->query_opt("SELECT COUNT(*) FROM t"))->i64(0)), 0);
  // The cached statement that failed is usable again with good values.
  EXPECT_EQ(must(conn->exec("INSERT INTO t VALUES (?1)", {int64_t{3}})), 1);
}

TEST(Conn, CachedStatementsAreResetAfterUse) {
  TempDir tmp;
  auto conn = must(Conn::open(tmp / "v.db"));
  ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);").ok());
  // Reading only the first of several rows must not leave the statement running: a running
  // statement would keep the table locked against the DROP below.
  auto first = must(conn->query_opt("SELECT x FROM t ORDER BY x"));
  EXPECT_EQ(must(first->i64("x")), 1);
  // Matches 2 and 3. If the bound 2 stayed in the cached statement, the next query would find
  // these two rows again.
  EXPECT_EQ(must(conn->query("SELECT x FROM t WHERE x >= ?1", {int64_t{2}})).size(), 2u);
  // Bindings do not carry over: the same text with a NULL finds nothing.
  EXPECT_EQ(must(conn->query("SELECT x FROM t WHERE x >= ?1", {Null{}})).size(), 0u);
  // Fails with a locked table if one of the cached reads above is still unfinished on this
  // connection.
  EXPECT_TRUE(conn->exec("DROP TABLE t").ok());
}

TEST(Pool, OpenFailsWhenTheDatabaseCannotBeOpened) {
  TempDir tmp;
  // The folder must exist beforehand: opening a pool creates the database file but not its parent
  // folders.
  auto missing_dir = Pool::open(tmp / "no" / "such" / "zelvora.db");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().kind(), zelvora::ErrorKind::Database);
  EXPECT_EQ(missing_dir.error().full(), "unable to open database file");

  // The temporary stream is destroyed at the end of the statement, so the bytes are in the file
  // before the pool opens it.
  std::ofstream(tmp / "junk.db") << std::string(4096, 'x');
  // SQLite does not look at the content when a file is opened, but at the first access. Open must
  // therefore touch the database itself to report this now, instead of leaving it to the first
  // query.
  auto junk = Pool::open(tmp / "junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().full(), "file is not a database");
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  TempDir tmp;
  Pool::Options opts;
  // With a single connection, each further acquire has to wait, and waiters are served strictly
  // one at a time.
  opts.max_size = 1;
  auto pool = open_pool(tmp / "p.db", opts);

  auto held = must(pool->acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease.ok());
      // The lease is declared before the lock guard and so is released after it. The next waiter
      // cannot get the connection until this thread has recorded its number, so the recorded order
      // is the order of service.
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // Let this one queue before the next arrives.
    while (pool->waiting_count() < size_t(i + 1)) std::this_thread::sleep_for(1ms);
  }
  { auto released = std::move(held); }
  // The block above took the lease out of held and destroyed it, which returns the connection and
  // lets the first waiter go on. Joining while held still kept it would leave the threads waiting.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->open_count(), 1u);

  // With the one connection taken, a request gives up after the acquire time-out.
  Pool::Options quick = opts;
  quick.acquire_timeout = 100ms;
  auto quick_pool = open_pool(tmp / "q.db", quick);
  auto taken = must(quick_pool->acquire());
  // The acquire runs on a second thread while this one holds the lease, and get() waits until it
  // has given up.
  auto r = std::async(std::launch::async, [&] { return quick_pool->acquire(); }).get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zelvora::ErrorKind::Database);
  EXPECT_EQ(r.error().full().rfind("pool timed out", 0), 0u) << r.error().full();
  // A request that timed out must leave the queue. If it stayed, the connection returned next
  // could be assigned to a waiter that is gone, and the acquire below would fail.
  EXPECT_EQ(quick_pool->waiting_count(), 0u);
  { auto released = std::move(taken); }
  EXPECT_TRUE(quick_pool->acquire().ok());
}

TEST(Pool, ManyConcurrentStatementsShareAtMostEightConnections) {
  TempDir tmp;
  auto pool = open_pool(tmp / "c.db");
  must(pool->run_schema_sync());
  must(pool->with_conn([](Conn& c) {
    return c.exec("INSERT INTO events (id, slug, title, upload_token, created_at) VALUES ('e', 's', 't', 'u', 1)");
  }));
  std::atomic<size_t> peak{0};
  // The coroutine reaches the captured variables through the lambda object, so task must outlive
  // the coroutines it started; the loop over the futures ensures that. i is a parameter and is
  // copied into each coroutine.
  auto task = [&](int i) -> Task<Result<int64_t>> {
    auto r = co_await pool->run([&, i](Conn& c) {
      peak = std::max(peak.load(), pool->open_count());
      return c.exec("INSERT INTO photos (id, event_id, orig_hash, filename, bytes, created_at) VALUES (?1, 'e', ?2, 'f', 1, 1)",
                    {zelvora_server::util::new_id(), "h" + std::to_string(i)});
    });
    co_return r;
  };
  std::vector<std::future<Result<int64_t>>> futures;
  // All 40 are started before the first result is awaited, so they compete for the connections
  // instead of running one after another.
  for (int i = 0; i < 40; ++i) futures.push_back(asio::co_spawn(zelvora::rt::io(), task(i), asio::use_future));
  for (auto& f : futures) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error().full();
  }
  // An upper bound, not an exact number: if statements finish quickly, connections are reused and
  // fewer than eight get opened.
  EXPECT_LE(peak.load(), 8u);
  EXPECT_LE(pool->open_count(), 8u);
  auto n = block_on(pool->query_opt("SELECT COUNT(*) AS n FROM photos"));
  // Each insert had its own id and hash, so a lower count would mean that a statement was lost.
  EXPECT_EQ(must((*n)->i64("n")), 40);
}

TEST(Pool, TransactionsCommitOrRollBack) {
  TempDir tmp;
  Pool::Options opts;
  opts.max_size = 1;  // every call below uses the same connection, so leftovers would show
  auto pool = open_pool(tmp / "t.db", opts);
  ASSERT_TRUE(block_on(pool->exec("CREATE TABLE t (x INTEGER)")).ok());

  // how picks the ending after a successful insert: 0 returns normally, 1 returns an error, 2
  // throws, and 3 runs a statement that fails. The row already exists at that point, so each
  // failure has something to roll back.
  auto insert_then = [&](int x, int how) {
    return block_on(pool->transaction([x, how](Conn& c) -> Result<int64_t> {
      auto r = c.exec("INSERT INTO t VALUES (?1)", {int64_t{x}});
      if (!r) return r;
      if (how == 1) return zelvora::Error("given up");
      if (how == 2) throw std::runtime_error("thrown");
      if (how == 3) return c.exec("INSERT INTO nowhere VALUES (1)");
      return r;
    }));
  };
  EXPECT_TRUE(insert_then(1, 0).ok());
  auto given_up = insert_then(2, 1);
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.error().full(), "given up");
  auto thrown = insert_then(3, 2);
  ASSERT_FALSE(thrown.ok());
  // An exception thrown inside the function does not reach the caller. It becomes an error of kind
  // Join that carries the exception's text, so callers have one way to handle failure.
  EXPECT_EQ(thrown.error().kind(), zelvora::ErrorKind::Join);
  EXPECT_EQ(thrown.error().full(), "thrown");
  auto failed = insert_then(4, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), zelvora::ErrorKind::Database);

  auto rows = block_on(pool->query("SELECT x FROM t"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // The values 2, 3 and 4 were inserted before their transactions ended in failure; just the
  // committed 1 remains.
  EXPECT_EQ(must((*rows)[0].i64("x")), 1);
  // Autocommit is on when no transaction is open, so the one shared connection was left ready for
  // its next user.
  EXPECT_TRUE(must(pool->with_conn([](Conn& c) -> Result<bool> { return c.in_autocommit(); })));
}

TEST(Pool, ConnectionLeftInATransactionIsNotHandedOutAgain) {
  TempDir tmp;
  auto pool = open_pool(tmp / "l.db");
  // The batch ends without COMMIT on purpose. The table is created before BEGIN and is therefore
  // permanent, which lets the query at the end find it empty rather than missing.
  ASSERT_TRUE(pool->with_conn([](Conn& c) { return c.exec_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"); }).ok());
  EXPECT_EQ(pool->open_count(), 0u);  // closed on return, which rolled the insert back
  // This runs on a newly opened connection. Had the old one been reused, autocommit would still be
  // off, and later writes would join a transaction that nobody commits.
  auto n = must(pool->with_conn([](Conn& c) -> Result<bool> { return c.in_autocommit(); }));
  EXPECT_TRUE(n);
  auto rows = must(pool->with_conn([](Conn& c) { return c.query("SELECT x FROM t"); }));
  EXPECT_TRUE(rows.empty());
}

TEST(Pool, WritersWaitForTheLockUpToTheBusyTimeout) {
  TempDir tmp;
  Pool::Options opts;
  opts.busy_timeout = 3s;
  auto pool = open_pool(tmp / "b.db", opts);
  ASSERT_TRUE(pool->with_conn([](Conn& c) { return c.exec("CREATE TABLE t (x)"); }).ok());

  // A writer that holds the lock briefly: the second writer waits and then succeeds.
  {
    auto holder = must(pool->acquire());
    // IMMEDIATE takes the write lock at once. A plain BEGIN waits for the first statement, so the
    // other thread could write first.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    auto other = std::async(std::launch::async, [&] {
      return pool->with_conn([](Conn& c) { return c.exec("INSERT INTO t VALUES (2)"); });
    });
    // Gives the second writer time to run into the lock. The pause stays far below the busy
    // time-out of 3 s, so that writer is still waiting when the commit comes.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(holder->exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(holder->exec("COMMIT").ok());
    auto r = other.get();
    EXPECT_TRUE(r.ok()) << r.error().full();
  }

  // A lock held beyond the busy time-out: the statement fails as busy, by its kind.
  Pool::Options quick = opts;
  quick.busy_timeout = 100ms;
  // A second pool on the same file, because the busy time-out is set through the options when a
  // pool is opened. Both the holder and the blocked writer come from it.
  auto quick_pool = open_pool(tmp / "b.db", quick);
  auto holder = must(quick_pool->acquire());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  // get() is called on the spot, so the lock is held for the whole 100 ms wait. In the first part
  // the result was fetched after the commit instead.
  auto r = std::async(std::launch::async, [&] {
    return quick_pool->with_conn([](Conn& c) { return c.exec("INSERT INTO t VALUES (3)"); });
  }).get();
  ASSERT_FALSE(r.ok());
  // Contention has a kind of its own, so a caller can tell it from other database errors without
  // comparing message texts.
  EXPECT_EQ(r.error().kind(), zelvora::ErrorKind::Busy);
  EXPECT_TRUE(is_busy(r.error()));
  EXPECT_EQ(r.error().full(), "database is locked");
  // Ends the transaction before the lease is returned, since a connection still inside one would
  // be closed by the pool.
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
}

TEST(Pool, TransactionThatReadsThenWritesIsNotBrokenByAnotherWriter) {
  // A transaction reads, another connection writes meanwhile, then the transaction writes. Taking
  // the write lock at BEGIN makes the other writer wait (here: give up after its short time-out)
  // instead of leaving the transaction with a stale snapshot that can no longer write.
  TempDir tmp;
  auto pool = open_pool(tmp / "r.db");
  ASSERT_TRUE(pool->with_conn([](Conn& c) { return c.exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"); }).ok());
  Pool::Options quick;
  quick.busy_timeout = 100ms;
  // A separate pool gives the other writer its own short time-out, while the transaction keeps the
  // default one.
  auto other = open_pool(tmp / "r.db", quick);

  // Starts as a success, so the check for a failure further down cannot pass if the other write
  // was never tried.
  Result<int64_t> meanwhile = int64_t(0);
  auto r = pool->with_transaction([&](Conn& c) -> Status {
    auto before = c.query("SELECT COUNT(*) AS n FROM t");
    if (!before) return std::move(before).error();
    // Waits for the other writer inside the transaction, so its attempt is over before this
    // function writes or commits. That writer cannot be waited for without a time-out: it needs
    // the lock held here.
    meanwhile = std::async(std::launch::async, [&] {
      return other->with_conn([](Conn& o) { return o.exec("INSERT INTO t VALUES (2)"); });
    }).get();
    auto ins = c.exec("INSERT INTO t VALUES (3)");
    if (!ins) return std::move(ins).error();
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_FALSE(meanwhile.ok());
  EXPECT_EQ(meanwhile.error().full(), "database is locked");
  auto rows = must(pool->with_conn([](Conn& c) { return c.query("SELECT x FROM t ORDER BY x"); }));
  ASSERT_EQ(rows.size(), 2u);
  // The rows are 1 and 3. The 2 of the other writer was refused and is not stored later.
  EXPECT_EQ(must(rows[1].i64("x")), 3);
}

TEST(Pool, IdleAndOldConnectionsAreClosed) {
  TempDir tmp;
  Pool::Options opts;
  opts.idle_timeout = 50ms;
  opts.reap_interval = 10ms;
  auto pool = open_pool(tmp / "i.db", opts);
  { auto a = must(pool->acquire()), b = must(pool->acquire()); }
  EXPECT_EQ(pool->open_count(), 2u);
  // Polls for up to 500 × 10 ms, about 5 s, and stops as soon as both connections are closed. A
  // slow machine gets enough time without making the usual run long.
  for (int i = 0; i < 500 && pool->open_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->open_count(), 0u);
  EXPECT_TRUE(pool->acquire().ok());  // and a new one opens on demand

  Pool::Options short_lived;
  // With a limit of zero a connection is already too old when it comes back, so the test needs no
  // waiting.
  short_lived.max_lifetime = 0ms;
  auto p2 = open_pool(tmp / "j.db", short_lived);
  { auto a = must(p2->acquire()); }
  EXPECT_EQ(p2->open_count(), 0u);  // past its lifetime, so closed on return instead of kept
}
