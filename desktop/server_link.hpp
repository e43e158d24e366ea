// Everything the desktop takes from the server library, in one place: running and stopping the
// server, what the server it started offers (its events, adding an import folder) and the
// configured hub address. Only server_link.cpp includes the server's headers, and those of its
// program layer (server/app/) alone.
//
// Thread-safety: every function may be called from any thread or task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::app {
class RunningServer;
}

namespace brimvalent_desktop::server_link {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The server this process started, as its start handed it over; null before that, which every
// function below takes as a server that has not started.
using Server = std::shared_ptr<const zelvora_server::app::RunningServer>;

// The server: data folder, import folder (the inbox; no event selector) and port. `on_started`
// gets the server once its start has succeeded, before it serves (never when the start fails); it
// must not wait. Returns when the server has stopped, with its error when the start failed or
// serving broke down.
Task<zelvora::Status> run_server(std::filesystem::path data_dir, std::filesystem::path import_dir, uint16_t port,
                                 std::function<void(Server)> on_started);

// Asks the server to stop as SIGTERM stops the headless one: it stops accepting, answers the
// requests in flight, marks its data folder cleanly stopped and run_server returns. A server still
// starting stops as soon as it listens. Returns at once; for the rest of the process.
void request_stop();

struct EventSummary {
  std::string slug;
  std::string title;
};
// Every event of `server`, newest first; empty without a server or when the query fails.
Task<std::vector<EventSummary>> list_events(Server server);

// Starts importing a folder into a new event of `server` titled after it; without a server, the
// error "server not started". The error is meant for the user.
Task<zelvora::Status> add_import_folder(Server server, std::string path);

// BRIMVALENT_HUB when set, else the built-in hub address.
std::string default_hub();

// The server library's process-wide runtime (built on first use).
boost::asio::any_io_executor server_runtime();

}  // namespace brimvalent_desktop::server_link
