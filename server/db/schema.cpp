#include "server/db/schema.hpp"

namespace zelvora_server::db {

// Run at every start. Each statement stands alone (no enclosing transaction), and the IF NOT EXISTS
// forms make a second run a no-op; a database made by an earlier text keeps its tables as they are.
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

-- The users of a content, whatever their event: the deletions and the store recovery.
CREATE INDEX IF NOT EXISTS idx_photos_hash ON photos(orig_hash);

-- An event's counts by status and face status (the event list, the dashboard, the galleries)
-- read this index alone; an event's photos of one status come in creation order.
CREATE INDEX IF NOT EXISTS idx_photos_event_status ON photos(event_id, status, created_at, face_status);

-- The workers' queues, oldest first, and the updates of the transitional statuses at start.
CREATE INDEX IF NOT EXISTS idx_photos_status ON photos(status, created_at);
CREATE INDEX IF NOT EXISTS idx_photos_face_status ON photos(face_status, status, created_at);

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
)sql";

}  // namespace zelvora_server::db
