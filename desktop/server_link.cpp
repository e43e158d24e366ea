/*
 * Thin calls into the server library, so that the desktop code sees a shared server handle, plain
 * structs and Status values. The handle made in run_server is the one that list_events and
 * add_import_folder later take, and both accept it null.
 */
#include "desktop/server_link.hpp"

#include <optional>
#include <utility>

#include "common/runtime/runtime.hpp"
#include "server/app/running_server.hpp"
#include "server/app/server.hpp"
#include "server/app/signals.hpp"

namespace brimvalent_desktop::server_link {

using zelvora_server::app::RunningServer;

Task<zelvora::Status> run_server(std::filesystem::path data_dir, std::filesystem::path import_dir, uint16_t port,
                                 std::function<void(Server)> on_started) {
  // The library hands the started server over by value. Moving it into a shared_ptr to const lets
  // its holders keep it after run_server returns; with an empty on_started it is destroyed when
  // this callback ends.
  auto hand_over = [on_started = std::move(on_started)](RunningServer started) {
    if (on_started) on_started(std::make_shared<const RunningServer>(std::move(started)));
  };
  co_return co_await zelvora_server::app::run_server(std::move(data_dir), std::move(import_dir), std::nullopt, port,
                                                     std::move(hand_over));
}

void request_stop() { zelvora_server::app::request_shutdown(); }

Task<std::vector<EventSummary>> list_events(Server server) {
  std::vector<EventSummary> out;
  if (!server) co_return out;
  auto events = co_await server->events();
  if (!events) co_return out;
  out.reserve(events->size());
  // The strings can be moved because the query result belongs to this coroutine.
  for (auto& e : *events) out.push_back({std::move(e.slug), std::move(e.title)});
  co_return out;
}

Task<zelvora::Status> add_import_folder(Server server, std::string path) {
  if (!server) co_return zelvora::Error("server not started");
  co_return co_await server->add_import_folder(std::filesystem::path(std::move(path)));
}

std::string default_hub() { return zelvora_server::app::default_hub(); }

boost::asio::any_io_executor server_runtime() { return zelvora::rt::executor(); }

}  // namespace brimvalent_desktop::server_link
