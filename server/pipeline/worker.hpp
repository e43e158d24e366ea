// The processing workers: they turn `queued` photos into `ready` ones (upright thumbnail and web
// copy, dimensions, capture time) and index the faces of ready photos when the face engine is
// loaded. All the state they share lives in the database; a worker keeps nothing between photos.
//
// Every change of a photo's status, face status and faces goes through the guarded transitions of
// photos/status.hpp: the claims change a row only from `queued`, so two workers never handle the
// same step of the same photo, and a photo deleted or switched off meanwhile is not written back. The copies (decoding, turning,
// fitting, encoding) are one job on the blocking pool that spreads its work over the cores itself;
// inference and every file read and write run on the blocking pool too.
#pragma once

#include <string>

#include "common/result.hpp"
#include "common/runtime/runtime.hpp"
#include "server/core/state.hpp"

namespace zelvora_server::pipeline {

// Starts the two workers (indices 0 and 1) in the state's task group; returns at once. The tasks
// run until the group is cancelled. The server start runs the restart recovery first.
void start(StatePtr state);

// Puts back to `queued` what an earlier run left half done, parks the waiting face work of events
// whose face search is off, and wakes a worker. Runs once.
zelvora::rt::Task<void> requeue_interrupted(StatePtr state);

// Takes photos one at a time, queued ones before those waiting only for faces, oldest first; sleeps
// until woken or 15 seconds pass when there is nothing to do. Ends only when its task is cancelled
// (see TaskGroup): between photos, never in the middle of one.
zelvora::rt::Task<void> worker_loop(StatePtr state, int index);

// Processes one photo: the copies when it is queued, then the faces when they are due and the engine
// is ready. An error leaves the photo's status to the caller (the worker marks it failed). Its
// claims and records wait out a busy database (db::is_busy) and are tried again until they go
// through, so a lock held by someone else never ends as the photo's failure.
zelvora::rt::Task<zelvora::Status> process_photo(StatePtr state, std::string photo_id);

// Detection score threshold of the face step, and the most faces embedded per photo.
inline constexpr float kFaceScoreThreshold = 0.35f;
inline constexpr size_t kMaxFacesPerPhoto = 24;
// The longest error text kept in a failed photo's row, in characters.
inline constexpr size_t kMaxErrorChars = 400;

}  // namespace zelvora_server::pipeline
