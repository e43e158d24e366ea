// Moving work onto the main thread, where everything that touches GTK or WebKit must run.
//
// Thread-safety: callable from any thread, the main thread included; the work always runs later,
// from the main loop, never inside the caller.
#pragma once

#include <functional>

namespace brimvalent_desktop::shell {

// Queued on the default main context. Work queued after the main loop has ended never runs.
void on_main_thread(std::function<void()> work);

}  // namespace brimvalent_desktop::shell
