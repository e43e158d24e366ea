#include "server/db/schema.hpp"

namespace zelvora_server::db {

// Run at every start. Each statement stands alone (no enclosing transaction), except the event
// counts' table and its triggers, which are made together; the IF NOT EXISTS forms make a second
// run a no-op; a database made by an earlier text keeps its tables as they are.
// Times are milliseconds since the Unix epoch, booleans INTEGER 0/1, identifiers UUIDv7 text.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id            TEXT PRIMARY KEY,
  username      TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at    INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
  token      TEXT PRIMARY KEY,
  user_id    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind       TEXT NOT NULL DEFAULT 'web', -- web|agent
  expires_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  id           TEXT PRIMARY KEY,
  slug         TEXT NOT NULL UNIQUE,
  title        TEXT NOT NULL,
  partner_a    TEXT NOT NULL DEFAULT '',
  partner_b    TEXT NOT NULL DEFAULT '',
  event_date   TEXT NOT NULL DEFAULT '',
  pin          TEXT NOT NULL DEFAULT '', -- empty: the gallery has no PIN
  face_enabled INTEGER NOT NULL DEFAULT 1,
  upload_token TEXT NOT NULL,
  created_at   INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS photos (
  id          TEXT PRIMARY KEY,
  event_id    TEXT NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  orig_hash   TEXT NOT NULL,
  filename    TEXT NOT NULL,
  ext         TEXT NOT NULL DEFAULT 'jpg',
  bytes       INTEGER NOT NULL,
  width       INTEGER NOT NULL DEFAULT 0,
  height      INTEGER NOT NULL DEFAULT 0,
  taken_at    INTEGER,
  status      TEXT NOT NULL DEFAULT 'queued', -- queued|processing|ready|failed
  face_status TEXT NOT NULL DEFAULT 'queued', -- queued|processing|done|disabled|unavailable|failed
  error       TEXT NOT NULL DEFAULT '',
  created_at  INTEGER NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_photos_event_hash ON photos(event_id, orig_hash);

CREATE INDEX IF NOT EXISTS idx_photos_event_created ON photos(event_id, created_at DESC);

-- The indexes below were added for libraries of many events: every statement on a user-facing
-- path, and every statement of the start, then costs what its event (or the work waiting) holds,
-- not what the library holds. A database made before them gains them at its next start.

-- The photos that name a content, whatever their event: its original's extension is in the index,
-- so that the store asks who names a file, and the start after a crash reads every named file, from
-- the index alone. It takes the place of an earlier index on the hash alone.
CREATE INDEX IF NOT EXISTS idx_photos_content ON photos(orig_hash, ext);
DROP INDEX IF EXISTS idx_photos_hash;

-- An event's counts by status and face status (the event list, the dashboard, the galleries)
-- read this index alone; an event's photos of one status come in creation order.
CREATE INDEX IF NOT EXISTS idx_photos_event_status ON photos(event_id, status, created_at, face_status);

-- The workers' queues, oldest first, and the updates of the transitional statuses at start.
CREATE INDEX IF NOT EXISTS idx_photos_status ON photos(status, created_at);
CREATE INDEX IF NOT EXISTS idx_photos_face_status ON photos(face_status, status, created_at);

-- Every event's photo counts as the event list shows them, kept by the triggers below as photos
-- come, change and go: the list then reads one row per event instead of counting every photo of
-- the library. A database made before them gets its counts once, in the transaction that creates
-- the triggers, so no photo can slip between the count and the first trigger.
SAVEPOINT event_stats;
CREATE TABLE IF NOT EXISTS event_stats (
  event_id   TEXT PRIMARY KEY REFERENCES events(id) ON DELETE CASCADE,
  total      INTEGER NOT NULL DEFAULT 0,
  ready      INTEGER NOT NULL DEFAULT 0,
  pending    INTEGER NOT NULL DEFAULT 0, -- queued or processing
  faces_done INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT OR IGNORE INTO event_stats (event_id, total, ready, pending, faces_done)
  SELECT event_id, COUNT(*), SUM(status = 'ready'), SUM(status IN ('queued','processing')), SUM(face_status = 'done')
  FROM (SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'event_stats_photo_insert'))
  CROSS JOIN photos -- the photos are read only while the triggers are missing
  GROUP BY event_id;
CREATE TRIGGER IF NOT EXISTS event_stats_photo_insert AFTER INSERT ON photos BEGIN
  INSERT OR IGNORE INTO event_stats (event_id) VALUES (NEW.event_id);
  UPDATE event_stats SET total = total + 1, ready = ready + (NEW.status = 'ready'),
    pending = pending + (NEW.status IN ('queued','processing')), faces_done = faces_done + (NEW.face_status = 'done')
  WHERE event_id = NEW.event_id;
END;
CREATE TRIGGER IF NOT EXISTS event_stats_photo_delete AFTER DELETE ON photos BEGIN
  UPDATE event_stats SET total = total - 1, ready = ready - (OLD.status = 'ready'),
    pending = pending - (OLD.status IN ('queued','processing')), faces_done = faces_done - (OLD.face_status = 'done')
  WHERE event_id = OLD.event_id;
END;
CREATE TRIGGER IF NOT EXISTS event_stats_photo_update AFTER UPDATE OF event_id, status, face_status ON photos
WHEN OLD.event_id IS NOT NEW.event_id OR OLD.status IS NOT NEW.status OR OLD.face_status IS NOT NEW.face_status
BEGIN
  UPDATE event_stats SET total = total - 1, ready = ready - (OLD.status = 'ready'),
    pending = pending - (OLD.status IN ('queued','processing')), faces_done = faces_done - (OLD.face_status = 'done')
  WHERE event_id = OLD.event_id;
  INSERT OR IGNORE INTO event_stats (event_id) VALUES (NEW.event_id);
  UPDATE event_stats SET total = total + 1, ready = ready + (NEW.status = 'ready'),
    pending = pending + (NEW.status IN ('queued','processing')), faces_done = faces_done + (NEW.face_status = 'done')
  WHERE event_id = NEW.event_id;
END;
RELEASE event_stats;

CREATE TABLE IF NOT EXISTS faces (
  id        TEXT PRIMARY KEY,
  photo_id  TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  x1        REAL NOT NULL,
  y1        REAL NOT NULL,
  x2        REAL NOT NULL,
  y2        REAL NOT NULL,
  score     REAL NOT NULL,
  embedding BLOB NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_faces_photo ON faces(photo_id);

-- The stored files that committed deletions freed and that are still to be unlinked: for each
-- content the deleted photos held, its hash and the extension of the original they named (empty:
-- only the content's copies). Written by a deletion in its own transaction; a line goes once its
-- files are gone, or once a photo is found to name them again.
CREATE TABLE IF NOT EXISTS store_removals (
  id   INTEGER PRIMARY KEY,
  hash TEXT NOT NULL,
  ext  TEXT NOT NULL
);
)sql";

}  // namespace zelvora_server::db
