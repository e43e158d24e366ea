// The desktop application's own state and the fixed places it works with.
//
// `App` is the one managed state of the window application: the local server's port, the hub
// address, the tunnel status text, the LINE user and the server the server task started. Each
// field sits behind its own lock; every user takes one lock at a time, copies or replaces the value
// and lets go at once, so no lock is ever held across a wait and no code holds two.
//
// `desktop_runtime` is the multi-threaded runtime that runs the server task, everything the server
// spawns and the tunnel tasks. It is the server library's process-wide runtime: the server spawns
// its own work there anyway, so the desktop adds no second one for it. The window shell runs the
// asynchronous commands on a runtime of its own (command_runtime(), shell/application.hpp), never
// on this one.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/runtime/once.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

// A value behind its own read-write lock. Readers get a copy; writers replace the whole value.
template <class T>
class Locked {
 public:
  T read() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void write(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

// The local server's port: absent until the server task has chosen it, then never reset. The
// server counts as running exactly when the port is present.
struct ServerInfo {
  std::optional<uint16_t> port;
};

struct App {
  Locked<ServerInfo> server;
  Locked<std::string> hub_url;        // empty until a LINE sign-in stores the address it used
  Locked<std::string> tunnel_status;  // the latest status text of the sign-in or the tunnel
  Locked<std::string> line_user;      // the tunnel id of the last successful sign-in
  // The server the server task started, handed over once its start has succeeded. Until then the
  // commands treat the server as not started (no events; a folder cannot be added). Set once: a
  // later start in the same process replaces nothing.
  zelvora::rt::OnceCell<server_link::Server> running;
};

// The product's version, shown to the automation session and in the bundle.
inline constexpr const char* VERSION = "0.1.0";

// $HOME when it is set and valid UTF-8, else "." (the working directory).
std::filesystem::path home_dir();
// <home>/Pictures/Brimvalent-Inbox
std::filesystem::path inbox_dir();
// <home>/.brimvalent
std::filesystem::path data_dir();

// App.hub_url when it is not empty, else the configured hub address (BRIMVALENT_HUB or the
// built-in one), looked up at each call.
std::string current_hub(const App& app);

// The runtime of the server task and the tunnel tasks, built on first use and never shut down.
boost::asio::any_io_executor desktop_runtime();

}  // namespace brimvalent_desktop
