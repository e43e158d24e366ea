// What a program that runs the server inside its own process (the desktop window) may ask of the
// server it started: the events, for its status display, and a photo folder to import as a new
// event. The start hands the program its RunningServer (run_server's `on_started`): the program
// holds the server it started and reaches no other, and before the hand-over it has none, so it
// treats the server as not started.
//
// A RunningServer is a view of the server's shared state; it keeps that state alive while held.
//
// Thread-safety: immutable; every member may be called from any thread or task, concurrently.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "server/core/config.hpp"
#include "server/core/state.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::app {

struct EventSummary {
  std::string slug;
  std::string title;
};

class RunningServer {
 public:
  explicit RunningServer(StatePtr state) : state_(std::move(state)) {}

  // Every event, newest first. A row that cannot be read fails the list as a whole.
  zelvora::rt::Task<Result<std::vector<EventSummary>>> events() const;

  // Starts importing `folder` (made canonical; it must be a folder) into a new event titled after
  // it, watched from then on like the server's own import folder. The error is meant for the user.
  zelvora::rt::Task<Status> add_import_folder(std::filesystem::path folder) const;

 private:
  StatePtr state_;  // never null
};

// The hub address of the configuration: BRIMVALENT_HUB when set, else the built-in address.
using core::default_hub;

}  // namespace zelvora_server::app
