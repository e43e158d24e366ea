// The face-engine loader: the background task that loads the models from the data folder's
// `models` folder and publishes the outcome in ServerState.face. run_server spawns it once, after
// the local administrator is ensured and before the workers start; nothing waits for it.
#pragma once

#include <memory>

#include "server/runtime/runtime.hpp"

namespace zelvora_server {
struct ServerState;
using StatePtr = std::shared_ptr<ServerState>;
}  // namespace zelvora_server

namespace zelvora_server::faces {

// Loads on the blocking pool, reports the outcome as a diagnostic event, sets the slot (Ready or
// Unavailable), re-queues or parks photos waiting for face indexing, and wakes one worker.
zelvora::rt::Task<void> face_engine_startup(StatePtr state);

}  // namespace zelvora_server::faces
