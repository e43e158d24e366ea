/*
 * Moves photos between states with UPDATE statements whose WHERE clause names the state to leave,
 * and reads the affected-row count as the answer. Of two workers racing for one queued photo, the
 * first changes the row and gets true, the second matches nothing and gets false. The per-photo
 * changes of `status` pass through status_changed, which also drops the cached file facts; changes
 * of `face_status` alone leave that cache untouched. The bulk calls return a count or a plain
 * Status, so matching no row is no error there.
 */
#include "server/photos/status.hpp"

#include "server/photos/file_cache.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace {

// Keeps a lost transition apart from a failed statement: a count of 0 gives false, 1 gives true,
// and a database error stays an error.
Result<bool> changed_one(Result<int64_t> n) {
  if (!n) return std::move(n).error();
  return *n > 0;
}

// A status decides who may fetch a photo's files: deliveries must see the change at once. The
// statement has committed by now (it runs on its own, outside any transaction).
Result<bool> status_changed(const std::string& id, Result<bool> r) {
  // The statement ran while the arguments were evaluated, so the drop follows it. It also happens
  // when r is false or an error, which costs at most a fresh lookup.
  file_cache().drop_photo(id);
  return r;
}

Status done(Result<int64_t> n) {
  if (!n) return std::move(n).error();
  return {};
}

}  // namespace

Result<bool> claim(db::Conn& c, const std::string& id) {
  return status_changed(
      id, changed_one(c.exec("UPDATE photos SET status='processing' WHERE id=?1 AND status='queued'", {id})));
}

Result<bool> mark_ready(db::Conn& c, const std::string& id, int64_t width, int64_t height,
                        std::optional<int64_t> taken_at) {
  // Clearing `error` keeps a ready row free of earlier failure text.
  return status_changed(id, changed_one(c.exec(
                                 "UPDATE photos SET status='ready', width=?1, height=?2, taken_at=COALESCE(?3, "
                                 "taken_at), error='' WHERE id=?4 AND status='processing'",
                                 {width, height, db::opt(taken_at), id})));
}

Result<bool> mark_failed(db::Conn& c, const std::string& id, const std::string& error) {
  return status_changed(
      id, changed_one(c.exec(
              "UPDATE photos SET status='failed', error=?1 WHERE id=?2 AND status IN ('queued','processing')",
              {error, id})));
}

Result<bool> claim_faces(db::Conn& c, const std::string& id) {
  // A new row has `face_status` queued from the start, so without the test on `status` its faces
  // could be claimed before mark_ready has run.
  return changed_one(
      c.exec("UPDATE photos SET face_status='processing' WHERE id=?1 AND face_status='queued' AND status='ready'", {id}));
}

Result<bool> disable_faces(db::Conn& c, const std::string& id) {
  return changed_one(c.exec("UPDATE photos SET face_status='disabled' WHERE id=?1 AND face_status='queued'", {id}));
}

Result<bool> store_faces(db::Pool& pool, const std::string& id, const std::vector<FaceRow>& faces) {
  return pool.with_transaction([&](db::Conn& c) -> Result<bool> {
    // The guard first: when the claim no longer holds, nothing of the faces is written.
    auto claimed = changed_one(
        c.exec("UPDATE photos SET face_status='done' WHERE id=?1 AND face_status='processing'", {id}));
    if (!claimed || !*claimed) return claimed;
    // A photo requeued after a failure may still have rows from an earlier run. Each insert below
    // takes a new id, so without this DELETE the same face would be stored twice.
    if (auto d = c.exec("DELETE FROM faces WHERE photo_id=?1", {id}); !d) return std::move(d).error();
    // With no faces found the loop does nothing and the photo still ends as done, with no rows.
    for (const FaceRow& f : faces) {
      auto ins = c.exec(
          "INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
          {util::new_id(), id, double(f.x1), double(f.y1), double(f.x2), double(f.y2), double(f.score),
           db::Blob(f.embedding)});
      if (!ins) return std::move(ins).error();
    }
    return true;
  });
}

Result<bool> faces_failed(db::Conn& c, const std::string& id) {
  return changed_one(
      c.exec("UPDATE photos SET face_status='failed' WHERE id=?1 AND face_status='processing'", {id}));
}

Result<int64_t> requeue_interrupted(db::Conn& c) {
  // No id or owner is tested, so this must run before workers start: a live claim would be
  // requeued too, and its mark_ready would then return false.
  auto n = c.exec("UPDATE photos SET status='queued' WHERE status='processing'");
  file_cache().drop_all();
  if (!n) return n;
  // A face indexing cut short by the end of the process would otherwise stay `processing` for
  // ever: nothing else ever takes a photo out of that state.
  if (auto f = c.exec("UPDATE photos SET face_status='queued' WHERE face_status='processing'"); !f)
    return std::move(f).error();
  // Runs after the face requeue so that rows just put back to queued are caught as well. Photos
  // not yet ready stay queued and are left to disable_faces.
  auto d = c.exec(
      "UPDATE photos SET face_status='disabled' WHERE status='ready' AND face_status='queued' AND event_id IN "
      "(SELECT id FROM events WHERE face_enabled=0)");
  if (!d) return std::move(d).error();
  // Counts the first UPDATE only: 3 photos and 5 face jobs requeued return 3.
  return n;
}

Result<int64_t> faces_available(db::Conn& c) {
  return c.exec("UPDATE photos SET face_status='queued' WHERE face_status='unavailable'");
}

Status faces_unavailable(db::Conn& c) {
  return done(c.exec(
      "UPDATE photos SET face_status='unavailable' WHERE face_status='queued' AND event_id IN "
      "(SELECT id FROM events WHERE face_enabled=1)"));
}

Status switch_faces_on(db::Conn& c, const std::string& event_id) {
  // Photos in done or processing are not listed, so finished faces are kept and a running claim is
  // not disturbed.
  return done(c.exec(
      "UPDATE photos SET face_status='queued' WHERE event_id=?1 AND status='ready' AND face_status IN "
      "('disabled','unavailable','failed')",
      {event_id}));
}

Status switch_faces_off(db::Conn& c, const std::string& event_id) {
  auto d = c.exec("DELETE FROM faces WHERE photo_id IN (SELECT id FROM photos WHERE event_id=?1)", {event_id});
  if (!d) return std::move(d).error();
  // This includes processing rows: a worker still indexing then fails the guard in store_faces and
  // cannot bring back the rows deleted above.
  return done(c.exec("UPDATE photos SET face_status='disabled' WHERE event_id=?1 AND face_status NOT IN ('disabled')",
                     {event_id}));
}

}  // namespace zelvora_server::photos
