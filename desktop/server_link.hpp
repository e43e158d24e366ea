// Everything the desktop takes from the server library, in one place: starting and stopping the
// server, its published state (whether it has started, its events), adding an import folder and
// the configured hub address. Only server_link.cpp includes the server's headers.
//
// Thread-safety: every function may be called from any thread or task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace brimvalent_desktop::server_link {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The server: data folder, import folder (the inbox; no event selector) and port. Returns when
// the server has stopped, with its error when the start failed or serving broke down.
Task<zelvora::Status> run_server(std::filesystem::path data_dir, std::filesystem::path import_dir, uint16_t port);

// Asks the server to stop as SIGTERM stops the headless one: it stops accepting, answers the
// requests in flight, marks its data folder cleanly stopped and run_server returns. A server still
// starting stops as soon as it listens. Returns at once; for the rest of the process.
void request_stop();

struct EventSummary {
  std::string slug;
  std::string title;
};
// Every event, newest first; empty before the server has published its state or when the query
// fails.
Task<std::vector<EventSummary>> list_events();

// Starts importing a folder into a new event titled after it. The error is meant for the user.
Task<zelvora::Status> add_import_folder(std::string path);

// BRIMVALENT_HUB when set, else the built-in hub address.
std::string default_hub();

// The server library's process-wide runtime (built on first use).
boost::asio::any_io_executor server_runtime();

}  // namespace brimvalent_desktop::server_link
