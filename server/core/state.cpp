#include "server/core/state.hpp"

namespace zelvora_server::core {

zelvora::rt::OnceCell<StatePtr>& server_state_slot() {
  static auto* slot = new zelvora::rt::OnceCell<StatePtr>();  // read until the process ends
  return *slot;
}

}  // namespace zelvora_server::core
