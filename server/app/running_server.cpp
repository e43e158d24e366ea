/*
 * Both calls pass the held state on to the events and importer modules and hand back their errors;
 * the listing keeps only slug and title.
 */
#include "server/app/running_server.hpp"

#include <optional>
#include <utility>

#include "server/events/events.hpp"
#include "server/importer/importer.hpp"

namespace zelvora_server::app {

zelvora::rt::Task<Result<std::vector<EventSummary>>> RunningServer::events() const {
  auto labels = co_await events::labels(state_);
  if (!labels) co_return std::move(labels).error();
  std::vector<EventSummary> out;
  out.reserve(labels->size());
  // Strings are moved out of the local result, in the order received.
  for (auto& label : *labels) out.push_back({std::move(label.slug), std::move(label.title)});
  co_return out;
}

// The coroutine holds `folder` by value but reaches `state_` through `this`, so the RunningServer
// must outlive the task.
zelvora::rt::Task<Status> RunningServer::add_import_folder(std::filesystem::path folder) const {
  co_return co_await importer::add_import_folder(state_, std::move(folder), std::nullopt);
}

}  // namespace zelvora_server::app
