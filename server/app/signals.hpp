// The shutdown signals of the server.
#pragma once

#include "common/runtime/runtime.hpp"

namespace zelvora_server::app {

// Completes on SIGINT or SIGTERM, or once request_shutdown() has been called. From its first wait on, both signals only end serving: the
// listeners stay installed for the rest of the process.
zelvora::rt::Task<void> shutdown_signal();

// The same stop as a shutdown signal, asked for from inside the process (any thread): completes
// every shutdown_signal() waiting now and every one awaited later, for the rest of the process.
void request_shutdown();

}  // namespace zelvora_server::app
