#include "server/app/running_server.hpp"

#include <optional>
#include <utility>

#include "server/importer/importer.hpp"

namespace zelvora_server::app {

zelvora::rt::Task<Result<std::vector<EventSummary>>> RunningServer::events() const {
  auto rows = co_await state_->pool->query("SELECT slug, title FROM events ORDER BY created_at DESC");
  if (!rows) co_return std::move(rows).error();
  std::vector<EventSummary> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto slug = row.text(size_t(0));
    if (!slug) co_return std::move(slug).error();
    auto title = row.text(size_t(1));
    if (!title) co_return std::move(title).error();
    out.push_back({std::move(*slug), std::move(*title)});
  }
  co_return out;
}

zelvora::rt::Task<Status> RunningServer::add_import_folder(std::filesystem::path folder) const {
  co_return co_await importer::add_import_folder(state_, std::move(folder), std::nullopt);
}

}  // namespace zelvora_server::app
