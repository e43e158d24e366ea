#include "server/events/events.hpp"

#include "server/photos/content.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::events {

const char* const EVENT_COLS =
    "e.id, e.slug, e.title, e.partner_a, e.partner_b, e.event_date, e.pin, e.face_enabled, e.upload_token, "
    "e.created_at";

// The counts come from `event_stats`, which the schema's triggers keep equal to counting the
// event's photos; an event without photos may have no row there yet.
const char* const STATS_COLS =
    "COALESCE((SELECT s.total FROM event_stats s WHERE s.event_id = e.id), 0) AS total, "
    "COALESCE((SELECT s.ready FROM event_stats s WHERE s.event_id = e.id), 0) AS ready, "
    "COALESCE((SELECT s.pending FROM event_stats s WHERE s.event_id = e.id), 0) AS pending, "
    "COALESCE((SELECT s.faces_done FROM event_stats s WHERE s.event_id = e.id), 0) AS faces_done";

namespace {

// Reads one column into `out`; the first failure is kept in `err` and later reads are skipped.
template <class T>
void take(Result<T> r, T& out, std::optional<Error>& err) {
  if (err) return;
  if (!r) {
    err = std::move(r).error();
    return;
  }
  out = std::move(r).value();
}

template <class T>
Result<T> found(Result<std::optional<db::Row>> row) {
  if (!row) return std::move(row).error();
  if (!row->has_value()) return Error::not_found("event not found");
  return T::from_row(**row);
}

}  // namespace

Result<EventRow> EventRow::from_row(const db::Row& row) {
  EventRow e;
  std::optional<Error> err;
  take(row.text("id"), e.id, err);
  take(row.text("slug"), e.slug, err);
  take(row.text("title"), e.title, err);
  take(row.text("partner_a"), e.partner_a, err);
  take(row.text("partner_b"), e.partner_b, err);
  take(row.text("event_date"), e.event_date, err);
  take(row.text("pin"), e.pin, err);
  take(row.i64("face_enabled"), e.face_enabled, err);
  take(row.text("upload_token"), e.upload_token, err);
  take(row.i64("created_at"), e.created_at, err);
  if (err) return std::move(*err);
  return e;
}

Result<EventWithStats> EventWithStats::from_row(const db::Row& row) {
  EventWithStats s;
  auto base = EventRow::from_row(row);
  if (!base) return std::move(base).error();
  s.event = std::move(base).value();
  std::optional<Error> err;
  take(row.i64("total"), s.total, err);
  take(row.i64("ready"), s.ready, err);
  take(row.i64("pending"), s.pending, err);
  take(row.i64("faces_done"), s.faces_done, err);
  if (err) return std::move(*err);
  return s;
}

nlohmann::ordered_json EventWithStats::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = event.id;
  j["slug"] = event.slug;
  j["title"] = event.title;
  j["partner_a"] = event.partner_a;
  j["partner_b"] = event.partner_b;
  j["event_date"] = event.event_date;
  j["pin"] = event.pin;
  j["face_enabled"] = event.face_enabled;
  j["upload_token"] = event.upload_token;
  j["created_at"] = event.created_at;
  j["total"] = total;
  j["ready"] = ready;
  j["pending"] = pending;
  j["faces_done"] = faces_done;
  return j;
}

zelvora::rt::Task<Result<EventRow>> load_event(const StatePtr& state, std::string id) {
  std::vector<db::Value> params{std::move(id)};
  auto row = co_await state->pool->query_opt(std::string("SELECT ") + EVENT_COLS + " FROM events e WHERE e.id = ?1",
                                             std::move(params));
  co_return found<EventRow>(std::move(row));
}

zelvora::rt::Task<Result<EventWithStats>> load_event_with_stats(const StatePtr& state, std::string id) {
  std::vector<db::Value> params{std::move(id)};
  auto row = co_await state->pool->query_opt(
      std::string("SELECT ") + EVENT_COLS + ", " + STATS_COLS + " FROM events e WHERE e.id = ?1", std::move(params));
  co_return found<EventWithStats>(std::move(row));
}

zelvora::rt::Task<Result<EventRow>> load_event_by_slug(const StatePtr& state, std::string slug) {
  std::vector<db::Value> params{std::move(slug)};
  auto row = co_await state->pool->query_opt(
      std::string("SELECT ") + EVENT_COLS + " FROM events e WHERE e.slug = ?1", std::move(params));
  co_return found<EventRow>(std::move(row));
}

zelvora::rt::Task<Result<std::string>> unique_slug_with(std::string text, const SlugTaken& taken) {
  const std::string base = util::slugify(text);
  std::string candidate = base + "-" + util::random_suffix(4);
  for (int check = 0; check < 5; ++check) {
    auto t = co_await taken(candidate);
    if (!t) co_return std::move(t).error();
    if (!*t) co_return candidate;
    candidate = base + "-" + util::random_suffix(5);
  }
  // Five candidates in a row were taken: the sixth goes to the insert unchecked, where the unique
  // constraint on events.slug is the final judge.
  co_return candidate;
}

zelvora::rt::Task<Result<std::string>> unique_slug(const StatePtr& state, std::string text) {
  // A plain function pointer, not a capturing lambda: the check coroutine takes the state as a
  // parameter so that nothing it uses lives in a lambda object.
  auto check = [](StatePtr st, std::string candidate) -> zelvora::rt::Task<Result<bool>> {
    std::vector<db::Value> params{std::move(candidate)};
    auto row = co_await st->pool->query_opt("SELECT slug FROM events WHERE slug = ?1", std::move(params));
    if (!row) co_return std::move(row).error();
    co_return row->has_value();
  };
  SlugTaken taken = [state, check](const std::string& candidate) { return check(state, candidate); };
  co_return co_await unique_slug_with(std::move(text), taken);
}

bool pin_unlocked(const Config& config, const EventRow& event, std::optional<std::string_view> pin_cookie) {
  if (event.pin.empty()) return true;
  const std::string expected = util::keyed_hash(config.secret, event.pin);
  return pin_cookie && util::constant_time_equal(*pin_cookie, expected);
}

zelvora::rt::Task<zelvora::Status> delete_event(StatePtr state, std::string event_id) {
  photos::RowDeleter remove_rows = [event_id = std::move(event_id)](db::Conn& c) -> Result<std::vector<photos::Content>> {
    auto rows = c.query("SELECT orig_hash, ext FROM photos WHERE event_id = ?1", {event_id});
    if (!rows) return std::move(rows).error();
    std::vector<photos::Content> held;
    held.reserve(rows->size());
    for (const auto& row : *rows) {
      auto hash = row.text("orig_hash");
      if (!hash) return std::move(hash).error();
      auto ext = row.text("ext");
      if (!ext) return std::move(ext).error();
      held.push_back({std::move(*hash), std::move(*ext)});
    }
    if (auto d = c.exec("DELETE FROM events WHERE id = ?1", {event_id}); !d) return std::move(d).error();
    return held;
  };
  return photos::delete_unused_content_async(std::move(state), std::move(remove_rows));
}

}  // namespace zelvora_server::events
