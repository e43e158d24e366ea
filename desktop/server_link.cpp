#include "desktop/server_link.hpp"

#include "server/app/server.hpp"
#include "server/app/signals.hpp"
#include "server/core/state.hpp"
#include "server/importer/importer.hpp"
#include "common/runtime/runtime.hpp"
#include "server/core/config.hpp"

namespace brimvalent_desktop::server_link {

Task<zelvora::Status> run_server(std::filesystem::path data_dir, std::filesystem::path import_dir, uint16_t port) {
  co_return co_await zelvora_server::run_server(std::move(data_dir), std::move(import_dir), std::nullopt, port);
}

void request_stop() { zelvora_server::app::request_shutdown(); }

Task<std::vector<EventSummary>> list_events() {
  std::vector<EventSummary> out;
  auto state = zelvora_server::server_state_slot().get();
  if (!state) co_return out;
  auto rows = co_await (*state)->pool->query("SELECT slug, title FROM events ORDER BY created_at DESC");
  if (!rows) co_return out;
  for (const auto& row : *rows) {
    auto slug = row.text(size_t(0));
    auto title = row.text(size_t(1));
    if (!slug || !title) co_return std::vector<EventSummary>{};  // a failing query, as a whole
    out.push_back({std::move(*slug), std::move(*title)});
  }
  co_return out;
}

Task<zelvora::Status> add_import_folder(std::string path) {
  co_return co_await zelvora_server::importer::add_import_folder(std::filesystem::path(std::move(path)), std::nullopt);
}

std::string default_hub() { return zelvora_server::default_hub(); }

boost::asio::any_io_executor server_runtime() { return zelvora::rt::executor(); }

}  // namespace brimvalent_desktop::server_link
