// What a guest sees of a gallery: its photo counts and its pages of ready photos.
#include <algorithm>

#include "server/guest/guest.hpp"

namespace zelvora_server::guest {

namespace {

const char* const kReadyCountSql = "SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status='ready'";
// Each comparison yields 1 or 0, so SUM counts the matches. With no photos SUM is NULL, which
// COALESCE turns into 0. Three ready, one queued and one in any other status give 5, 3 and 1, so
// the total can exceed ready plus pending.
const char* const kSummarySql =
    "SELECT COUNT(*), COALESCE(SUM(status='ready'), 0), COALESCE(SUM(status IN ('queued','processing')), 0) "
    "FROM photos WHERE event_id = ?1";
// Newest first, with id breaking ties, so photos created at the same moment keep a fixed order
// across pages. The leading space separates it from the column list put in front.
const char* const kPageSqlTail =
    " FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3";

}  // namespace

// The column indexes follow the order in kSummarySql. An aggregate without grouping returns one
// row even for an unknown event, so a missing row is treated as an error.
zelvora::rt::Task<Result<Summary>> summary(const StatePtr& state, std::string event_id) {
  std::vector<db::Value> by_event{std::move(event_id)};
  auto row = co_await state->pool->query_opt(kSummarySql, std::move(by_event));
  if (!row) co_return std::move(row).error();
  if (!*row) co_return Error("photo counts: no row");
  auto total = (*row)->i64(0);
  if (!total) co_return std::move(total).error();
  auto ready = (*row)->i64(1);
  if (!ready) co_return std::move(ready).error();
  auto pending = (*row)->i64(2);
  if (!pending) co_return std::move(pending).error();
  co_return Summary{*total, *ready, *pending};
}

zelvora::rt::Task<Result<int64_t>> ready_count(const StatePtr& state, std::string event_id) {
  std::vector<db::Value> by_event{std::move(event_id)};
  auto row = co_await state->pool->query_opt(kReadyCountSql, std::move(by_event));
  if (!row) co_return std::move(row).error();
  if (!*row) co_return int64_t(0);
  co_return (*row)->i64(0);
}

// An offset past the end gives an empty page that still carries the full total.
zelvora::rt::Task<Result<photos::PhotoPage>> photo_page(const StatePtr& state, std::string event_id,
                                                        std::optional<int64_t> limit,
                                                        std::optional<int64_t> offset) {
  // Out-of-range requests are adjusted, not refused: a limit of 0 becomes 1, and an offset of -3
  // becomes 0.
  const int64_t page_size = limit ? std::clamp<int64_t>(*limit, 1, kMaxPageSize) : kDefaultPageSize;
  const int64_t start = std::max<int64_t>(offset.value_or(0), 0);
  photos::PhotoPage page;
  // Passes a copy of event_id, because the page query below still needs it and moves it away.
  auto total = co_await ready_count(state, event_id);
  if (!total) co_return std::move(total).error();
  page.total = *total;
  std::vector<db::Value> params{std::move(event_id), page_size, start};
  auto rows = co_await state->pool->query(std::string("SELECT ") + photos::PHOTO_COLS + kPageSqlTail, std::move(params));
  if (!rows) co_return std::move(rows).error();
  page.items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto photo = photos::PhotoRow::from_row(row);
    // One unreadable row fails the whole page, so a guest never gets a silently shortened list.
    if (!photo) co_return std::move(photo).error();
    page.items.push_back(std::move(*photo));
  }
  co_return page;
}

}  // namespace zelvora_server::guest
