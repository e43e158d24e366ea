// The face-engine loader: the background task that loads the models from the data folder's
// `models` folder and publishes the outcome in ServerState.face. The server start spawns it once in
// the state's task group, after the restart recovery (whose re-queued face work its outcome then
// covers) and before the workers start; only the stop path waits for it. A cancelled loader still
// runs to its end.
#pragma once

#include "server/core/state.hpp"
#include "common/runtime/runtime.hpp"

namespace zelvora_server::faces {

// Loads on the blocking pool, reports the outcome as a diagnostic event, sets the slot (Ready or
// Unavailable), re-queues or parks photos waiting for face indexing, and wakes one worker.
zelvora::rt::Task<void> face_engine_startup(StatePtr state);

}  // namespace zelvora_server::faces
