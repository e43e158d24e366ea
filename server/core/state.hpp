// core/ is the bottom of the server, what every module may use and what uses nothing above it:
// the shared state (this header), the configuration (config.hpp) and the face slot (face_slot.hpp).
//
// ServerState: the running server's shared state, built once by each start and shared by
// reference count with the router (every handler), the background tasks and whoever started the
// server. Nothing holds it process-wide: whoever needs it is given it.
//
//   config — read-only after start
//   pool   — every statement of the server runs through it (safe for concurrent use)
//   wake   — wakes one waiting processing worker; a wake-up given while none waits is kept (once)
//   face   — unset while the face models load, then set once by the face-engine loader
//   guards — the limits on wrong secrets and the fair gates of shared work (guards.hpp)
//   tasks  — the background work of the server: the processing workers, the import folders'
//            watch tasks, the face-engine loader and the late store recovery. The stop path
//            cancels it once serving has ended and waits for it before the data lock is marked
//            stopped.
//   removals — how many times the removal of freed stored files was asked for since it last
//            looked (photos/content.hpp): one runs at a time and goes round again when asked
//            meanwhile
#pragma once

#include <atomic>
#include <memory>

#include "server/db/pool.hpp"
#include "server/core/face_slot.hpp"
#include "common/runtime/notify.hpp"
#include "common/runtime/once.hpp"
#include "common/runtime/task_group.hpp"
#include "server/core/config.hpp"
#include "server/core/guards.hpp"

namespace zelvora_server {

namespace core {

struct ServerState {
  Config config;
  std::shared_ptr<db::Pool> pool;
  zelvora::rt::Notify wake;
  zelvora::rt::OnceCell<FaceSlot> face;
  Guards guards;
  zelvora::rt::TaskGroup tasks;
  std::atomic<unsigned> removals{0};

  ServerState(Config c, std::shared_ptr<db::Pool> p) : config(std::move(c)), pool(std::move(p)) {}
};

using StatePtr = std::shared_ptr<ServerState>;

}  // namespace core

// Every module takes the shared state.
using core::ServerState;
using core::StatePtr;

}  // namespace zelvora_server
