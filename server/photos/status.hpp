// The life of a photo: the only code that writes `photos.status`, `photos.face_status` and the
// `faces` rows (a new row starts `queued`/`queued`, see ingest.hpp).
//
//   status       queued -> processing -> ready            claim, mark_ready
//                queued | processing -> failed            mark_failed
//                processing -> queued                     requeue_interrupted (at start)
//   face_status  queued -> processing -> done | failed    claim_faces, store_faces, faces_failed
//                queued -> disabled                       disable_faces (face search off at the face step)
//                queued <-> unavailable                   faces_unavailable, faces_available (engine loader)
//                disabled | unavailable | failed -> queued, any -> disabled
//                                                         switch_faces_on, switch_faces_off (event editor)
//                processing -> queued                     requeue_interrupted (at start)
//
// Every transition is one statement (or one transaction) guarded by the state it expects: it
// changes nothing when the row is not in that state any more, or is gone, and says so, so that a
// worker whose photo was deleted or whose faces were switched off meanwhile writes nothing back
// and can clean up after itself.
//
// All of these run on the connection given (blocking); the callers run them on the blocking pool.
// The status changes run outside any transaction: each drops the photo from the cache of file
// facts (file_cache.hpp) once it has committed, so deliveries see the change at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/db/pool.hpp"

namespace zelvora_server::photos {

using zelvora::Result;
using zelvora::Status;

// queued -> processing. False when the photo is not queued (another worker has it) or is gone.
Result<bool> claim(db::Conn& c, const std::string& id);
// processing -> ready, with the upright size and the capture time (a photo without one keeps any
// it had). False when the photo is not processing any more: it was deleted meanwhile.
Result<bool> mark_ready(db::Conn& c, const std::string& id, int64_t width, int64_t height,
                        std::optional<int64_t> taken_at);
// queued or processing -> failed with the reason. A photo already ready keeps its status and text.
Result<bool> mark_failed(db::Conn& c, const std::string& id, const std::string& error);

// One face as the `faces` table stores it: the box and score in pixels of the web-size image, and
// the embedding in its byte form.
struct FaceRow {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
  std::vector<uint8_t> embedding;
};

// A ready photo's face status queued -> processing. False when it is not due (another worker has
// it, face search was switched off, the photo is gone).
Result<bool> claim_faces(db::Conn& c, const std::string& id);
// queued -> disabled, at the face step of an event whose face search is off.
Result<bool> disable_faces(db::Conn& c, const std::string& id);
// processing -> done, replacing the photo's `faces` rows, in one transaction. False, and nothing
// written, when the face status is not processing any more (face search switched off, photo gone).
Result<bool> store_faces(db::Pool& pool, const std::string& id, const std::vector<FaceRow>& faces);
// processing -> failed; the former `faces` rows stay.
Result<bool> faces_failed(db::Conn& c, const std::string& id);

// What a restart finds half done: status processing -> queued (the count is returned), face status
// processing -> queued, and the waiting face work of events whose face search is off -> disabled.
Result<int64_t> requeue_interrupted(db::Conn& c);

// The face engine loader's outcome: with an engine, unavailable -> queued (the count is returned);
// without one, the waiting face work of events with face search on -> unavailable.
Result<int64_t> faces_available(db::Conn& c);
Status faces_unavailable(db::Conn& c);

// The event's face search switched on: its ready photos whose faces are disabled, unavailable or
// failed are queued again. Switched off: its faces rows go and every photo's face status becomes
// disabled. Run inside the transaction that stores the switch.
Status switch_faces_on(db::Conn& c, const std::string& event_id);
Status switch_faces_off(db::Conn& c, const std::string& event_id);

}  // namespace zelvora_server::photos
