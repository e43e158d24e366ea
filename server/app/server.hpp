// app/ is the program: the start, serving and stop of the server (this header), the signals, the
// data-folder lock, the start banner and main.
//
// The server's start, serving and shutdown.
//
// run_server(data folder, import folder?, event selector?, port, on_started?) locks the data
// folder, loads the configuration, opens the database, builds the shared state, binds
// 0.0.0.0:<port>, starts the background work, builds the router, hands the started server to
// `on_started`, prints the start banner and serves until SIGINT or SIGTERM. Then it drains the
// open connections (those still open after the drain time are cut), stops the background work
// (face-engine loader, workers, recovery, folder watches), marks the data folder cleanly stopped
// unless a cut request's handler was still at work, and returns (the folder stays locked until
// the process ends). The database pool stays until the process ends.
//
// start_server / serve_http split the same work in two so that tests can run a server on an
// ephemeral port and stop it without signals.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/app/data_lock.hpp"
#include "server/app/running_server.hpp"
#include "server/core/state.hpp"
#include "server/http/server.hpp"
#include "server/util/error.hpp"

namespace zelvora_server {

namespace app {

// Called once a start has succeeded, before serving begins, with the server that started; a
// start that fails calls it never. It runs inside the start: it must not wait.
using OnStarted = std::function<void(RunningServer)>;

zelvora::rt::Task<Result<void>> run_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                                           std::optional<std::string> event, uint16_t port,
                                           OnStarted on_started = {});

struct Started {
  StatePtr state;
  std::shared_ptr<const http::Router> router;
  boost::asio::ip::tcp::acceptor acceptor;
  uint16_t port;  // the bound port (useful when 0 was asked for)
  // The data folder's lock, held by whoever serves: released when this goes, and marked
  // `stopped` by the one that ends serving cleanly.
  std::shared_ptr<DataLock> lock;
  // Originals of no photo that the recovery after a crash moved out of the store.
  size_t set_aside = 0;
};
// The start up to and including the bind: the data folder's lock (a folder another server holds
// fails the start with the line data_lock.hpp gives), configuration, database and schema, the
// state, the local administrator, the import folder, the bind and the folder's event; then the
// store recovery after an unclean stop, the face-engine loader, the workers, the folder watch, the
// removal of freed files and the router; after a clean stop the store recovery runs in the
// background once the server listens. Serving is serve_http's. Everything that can fail the start comes before the background
// work, so a failed start has started none (and its state takes no more), and its lock goes as it
// returns.
zelvora::rt::Task<Result<Started>> start_server(std::filesystem::path data_dir,
                                                std::optional<std::filesystem::path> import_dir,
                                                std::optional<std::string> event, uint16_t port);

// Emits "listening on <addr>" and serves until `stop` completes and the connections have drained
// (http::serve, which says how).
zelvora::rt::Task<http::Served> serve_http(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<const http::Router> router, zelvora::rt::Task<void> stop);

}  // namespace app

// The entry of the programs that run the server (the headless one and the desktop).
using app::run_server;

}  // namespace zelvora_server
