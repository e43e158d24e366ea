// The application handle: what the commands and the background tasks need from the window
// application, without knowing the window toolkit: the window's facilities (shell/facilities.hpp)
// together with the desktop's state. The program joins the shell's facilities to its one App
// (`make_handle`); tests implement it with recorders.
//
// Thread-safety: every member may be called from any thread. The shell does the toolkit's part on
// the main thread.
#pragma once

#include <memory>

#include "desktop/app.hpp"
#include "desktop/shell/facilities.hpp"
#include "desktop/shell/oneshot.hpp"

namespace brimvalent_desktop {

class AppHandle : public shell::Facilities {
 public:
  // The managed state; null only when an application was built without one.
  virtual App* state() = 0;
};

using Handle = std::shared_ptr<AppHandle>;

using shell::CommandReply;

// The window's facilities with the application's state, which lives as long as any handle.
Handle make_handle(shell::FacilitiesPtr window, std::shared_ptr<App> state);

}  // namespace brimvalent_desktop
