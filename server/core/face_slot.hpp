// FaceSlot: the value of ServerState.face, set once by the face-engine loader.
//   unset        — the models are still loading (the OnceCell in ServerState holds nothing)
//   Ready        — `engine` holds the loaded engine
//   Unavailable  — `engine` is null: models missing or failed to load; face work is off until the
//                  next server start
#pragma once

#include <memory>

namespace zelvora_server {

namespace faces {
class FaceEngine;
}

namespace core {

struct FaceSlot {
  std::shared_ptr<faces::FaceEngine> engine;  // null means Unavailable

  static FaceSlot ready(std::shared_ptr<faces::FaceEngine> e) { return FaceSlot{std::move(e)}; }
  static FaceSlot unavailable() { return FaceSlot{}; }
  bool is_ready() const { return engine != nullptr; }
};

}  // namespace core

using core::FaceSlot;

}  // namespace zelvora_server
