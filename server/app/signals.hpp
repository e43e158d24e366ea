// The shutdown signals of the server.
#pragma once

#include "server/runtime/runtime.hpp"

namespace zelvora_server::app {

// Completes on SIGINT or SIGTERM. From its first wait on, both signals only end serving: the
// listeners stay installed for the rest of the process.
zelvora::rt::Task<void> shutdown_signal();

}  // namespace zelvora_server::app
