// The server's entry: start-up, the route table, serving and shutdown.
//
// run_server(data folder, import folder?, event selector?, port) loads the configuration, opens
// the database, publishes the shared state, starts the background work, builds the router, binds
// 0.0.0.0:<port>, prints the start banner and serves until SIGINT or SIGTERM, then drains the open
// connections and returns. Background tasks (face-engine loader, workers, recovery, folder
// watches) and the database pool keep running after it returns, until the process ends.
//
// start_server / serve_started split the same work in two so that tests can run a server on an
// ephemeral port and stop it without signals.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/error.hpp"
#include "server/http/router.hpp"
#include "server/runtime/open_files.hpp"
#include "server/state.hpp"

namespace zelvora_server {

inline constexpr const char* VERSION = "0.1.0";

zelvora::rt::Task<Result<void>> run_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                                           std::optional<std::string> event, uint16_t port);

struct Started {
  StatePtr state;
  std::shared_ptr<const http::Router> router;
  boost::asio::ip::tcp::acceptor acceptor;
  uint16_t port;  // the bound port (useful when 0 was asked for)
};
// The start up to and including the bind: configuration, database and schema, the published
// state, the local administrator, the face-engine loader, the workers, the import folder and the
// router. Serving is serve_http's; a failure here ends the start before anything listens.
zelvora::rt::Task<Result<Started>> start_server(std::filesystem::path data_dir,
                                                std::optional<std::filesystem::path> import_dir,
                                                std::optional<std::string> event, uint16_t port);
// The start banner (after a successful bind). A low open-file limit adds a warning line naming the
// limit and the connection cap that follows from it.
std::string start_banner(const Config& config, const std::filesystem::path& data_dir, uint16_t port,
                         const zelvora::rt::OpenFiles& files = {});

// Emits "listening on <addr>" and serves until `stop` completes and the connections have drained.
zelvora::rt::Task<Result<void>> serve_http(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<const http::Router> router, zelvora::rt::Task<void> stop);

// Completes on SIGINT or SIGTERM. From its first wait on, both signals only end serving: the
// listeners stay installed for the rest of the process.
zelvora::rt::Task<void> shutdown_signal();

// Every route of the server and the web front end, with the GET fallback.
std::shared_ptr<const http::Router> build_router(StatePtr state);

zelvora::rt::Task<http::Response> health(StatePtr state, http::Request& req);
zelvora::rt::Task<http::Response> meta(StatePtr state, http::Request& req);

}  // namespace zelvora_server
