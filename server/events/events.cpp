/*
 * Turns requests about events into SQL on the shared pool and the returned rows into typed
 * records. The reads share one path: a SELECT built from the column lists, then `found` for a
 * single row or `decoded` for a list, which call the records' from_row and pass on the first
 * error. A new event goes through NewEvent for its rules, unique_slug for its slug, and then one
 * INSERT. An edit is applied to a loaded copy and written in one transaction; the cache drop and
 * the worker's wake follow only after the commit.
 */
#include "server/events/events.hpp"

#include <nlohmann/json.hpp>

#include "server/photos/content.hpp"
#include "server/photos/file_cache.hpp"
#include "server/photos/status.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::events {

// Each column carries the prefix `e.`, so a statement using this list or STATS_COLS must name the
// table `events e`. A column added here also needs a read in EventRow::from_row.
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
  // `r` is already evaluated when the call is made; a later result is merely dropped, so the error
  // reported is that of the first failing column in call order.
  if (err) return;
  if (!r) {
    err = std::move(r).error();
    return;
  }
  out = std::move(r).value();
}

// Tells apart the three outcomes of a lookup: a failed statement keeps its own error, an empty
// result becomes NotFound, and a row is decoded by T's static from_row, whose failure is passed on
// too.
template <class T>
Result<T> found(Result<std::optional<db::Row>> row) {
  if (!row) return std::move(row).error();
  if (!row->has_value()) return Error::not_found("event not found");
  return T::from_row(**row);
}

// Every row decoded, or the first failure.
template <class T, class Decode>
Result<std::vector<T>> decoded(Result<std::vector<db::Row>> rows, Decode decode) {
  if (!rows) return std::move(rows).error();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Result<T> one = decode(row);
    // One row that cannot be decoded fails the whole list; the rows decoded before it are
    // discarded.
    if (!one) return std::move(one).error();
    out.push_back(std::move(one).value());
  }
  return out;
}

constexpr const char* kPinTooLong = "PIN ต้องไม่เกิน 12 ตัวอักษร";
constexpr size_t kMaxPinChars = 12;

// The PIN's length is judged as sent: a PIN that only fits once trimmed is still too long.
zelvora::Status check_pin(const std::string& sent) {
  // Twelve digits followed by one space count as 13 and are refused, although the trimmed PIN
  // would have 12.
  if (util::char_count(sent) > kMaxPinChars) return Error::invalid(kPinTooLong);
  return {};
}

}  // namespace

// All or nothing: the fields are filled in a local record, which is returned only if every column
// could be read.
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

// Needs a row selected with both EVENT_COLS and STATS_COLS, since the event's own columns are
// decoded first and the four counts after them.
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

// ordered_json keeps the members in the order they are assigned, where the plain json type would
// sort them by name; moving a line therefore changes the output. `face_enabled` goes out as the
// number 0 or 1, not as a boolean. The PIN and the upload token are among the members, which
// matters to whoever passes the object on.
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

// `state` is a reference, which a coroutine does not copy into its frame: the caller must keep it
// alive while the task runs. The id is taken by value and so lives in the frame. The same holds
// for the other lookups below.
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
  // The slug column is UNIQUE, so at most one row can match.
  auto row = co_await state->pool->query_opt(
      std::string("SELECT ") + EVENT_COLS + " FROM events e WHERE e.slug = ?1", std::move(params));
  co_return found<EventRow>(std::move(row));
}

zelvora::rt::Task<Result<std::vector<EventWithStats>>> list_with_stats(const StatePtr& state) {
  // Events created in the same millisecond come in no fixed order among themselves.
  auto rows = co_await state->pool->query(std::string("SELECT ") + EVENT_COLS + ", " + STATS_COLS +
                                          " FROM events e ORDER BY e.created_at DESC");
  co_return decoded<EventWithStats>(std::move(rows), [](const db::Row& row) { return EventWithStats::from_row(row); });
}

zelvora::rt::Task<Result<std::vector<std::string>>> slugs(const StatePtr& state) {
  auto rows = co_await state->pool->query("SELECT slug FROM events ORDER BY created_at DESC");
  co_return decoded<std::string>(std::move(rows), [](const db::Row& row) { return row.text("slug"); });
}

zelvora::rt::Task<Result<std::vector<EventLabel>>> labels(const StatePtr& state) {
  auto rows = co_await state->pool->query("SELECT id, title, slug FROM events ORDER BY created_at DESC");
  // The return type is spelled out because the body returns both an Error and an EventLabel, from
  // which the compiler could not deduce one type.
  co_return decoded<EventLabel>(std::move(rows), [](const db::Row& row) -> Result<EventLabel> {
    EventLabel label;
    std::optional<Error> err;
    take(row.text("id"), label.id, err);
    take(row.text("slug"), label.slug, err);
    take(row.text("title"), label.title, err);
    if (err) return std::move(*err);
    return label;
  });
}

// The title is judged before the PIN, so a form that breaks both rules is answered with the
// title's message. The PIN must be checked before it is trimmed further down.
Result<NewEvent> NewEvent::from_form(EventForm form) {
  form.title = util::trim(form.title);
  if (form.title.empty()) return Error::invalid("กรุณาใส่ชื่องาน (title)");
  if (auto pin = check_pin(form.pin); !pin) return std::move(pin).error();
  form.partner_a = util::trim(form.partner_a);
  form.partner_b = util::trim(form.partner_b);
  form.event_date = util::trim(form.event_date);
  form.pin = util::trim(form.pin);
  return NewEvent(std::move(form));
}

// Skips the rules of from_form: even an empty title is accepted here. The fields not set keep
// EventForm's defaults, which is what turns face search on.
NewEvent NewEvent::for_folder(std::string title) {
  EventForm values;
  values.title = std::move(title);
  return NewEvent(std::move(values));
}

zelvora::rt::Task<Result<EventRow>> create_event(const StatePtr& state, NewEvent event) {
  // Refers into `event`, a by-value parameter held in the coroutine's frame, so it stays valid
  // across the awaits below.
  const EventForm& v = event.values();
  auto slug = co_await unique_slug(state, v.title);
  if (!slug) co_return std::move(slug).error();
  EventRow row;
  row.id = util::new_id();
  row.slug = std::move(*slug);
  row.title = v.title;
  row.partner_a = v.partner_a;
  row.partner_b = v.partner_b;
  row.event_date = v.event_date;
  row.pin = v.pin;
  row.face_enabled = v.face_enabled ? 1 : 0;
  row.upload_token = util::random_token();
  row.created_at = util::now_ms();
  // The order must match the column list and ?1 to ?10 of the INSERT. Nothing is moved out of
  // `row`, which is returned afterwards.
  std::vector<db::Value> params{row.id,  row.slug, row.title,        row.partner_a,    row.partner_b,
                                row.event_date, row.pin,  row.face_enabled, row.upload_token, row.created_at};
  auto inserted = co_await state->pool->exec(
      "INSERT INTO events(id, slug, title, partner_a, partner_b, event_date, pin, face_enabled, upload_token, "
      "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      std::move(params));
  if (!inserted) co_return std::move(inserted).error();
  co_return row;
}

zelvora::rt::Task<zelvora::Status> update_event(const StatePtr& state, std::string id, EventEdit edit) {
  // The id is copied, not moved, because the slug check below binds it again.
  auto loaded = co_await load_event(state, id);
  if (!loaded) co_return std::move(loaded).error();
  EventRow ev = std::move(loaded).value();

  // Every check runs before any write, so a refused edit changes nothing.
  if (edit.title) {
    std::string t = util::trim(*edit.title);
    if (t.empty()) co_return Error::invalid("title cannot be empty");
    ev.title = std::move(t);
  }
  // The settings form sends the whole form back, including the slug unique_slug made ("-" and
  // all), which slugify would turn into a different text; the unchanged slug is kept as it is.
  if (edit.slug && *edit.slug != ev.slug) {
    std::string normalised = util::slugify(*edit.slug);
    // A text that differs from the stored slug but normalises to it is no change either, and needs
    // no query.
    if (normalised != ev.slug) {
      std::vector<db::Value> params{normalised, id};
      auto taken =
          co_await state->pool->query_opt("SELECT slug FROM events WHERE slug = ?1 AND id != ?2", std::move(params));
      if (!taken) co_return std::move(taken).error();
      // The query leaves out the event itself, so a row here means another event holds the slug.
      // One that takes it after this check makes the UPDATE fail on the unique constraint instead.
      if (*taken) co_return Error::conflict("slug '" + normalised + "' is already in use");
      ev.slug = std::move(normalised);
    }
  }
  if (edit.partner_a) ev.partner_a = util::trim(*edit.partner_a);
  if (edit.partner_b) ev.partner_b = util::trim(*edit.partner_b);
  if (edit.event_date) ev.event_date = util::trim(*edit.event_date);
  // A PIN given as empty or as white space alone is stored empty and so removes the PIN; only an
  // absent value keeps the old one.
  if (edit.pin) {
    if (auto pin = check_pin(*edit.pin); !pin) co_return std::move(pin).error();
    ev.pin = util::trim(*edit.pin);
  }
  // Only a real change sets one of the two, and never both: with 0 stored, `true` gives turned_on;
  // with 1 stored, `true` gives neither, so saving the form again leaves the photos alone.
  const bool turned_on = edit.face_enabled && *edit.face_enabled && ev.face_enabled == 0;
  const bool turned_off = edit.face_enabled && !*edit.face_enabled && ev.face_enabled == 1;
  if (turned_on) ev.face_enabled = 1;
  if (turned_off) ev.face_enabled = 0;

  // The event row and the photo statements of a face switch take effect together: were the switch
  // stored without its photos following, a later edit would see no change to act on, and the
  // photos would stay un-indexed (or keep their faces) for good.
  auto write = [ev, turned_on, turned_off](db::Conn& c) -> zelvora::Status {
    // Writes all seven editable columns from the merged copy, whether or not the edit named them.
    auto u = c.exec(
        "UPDATE events SET title=?1, slug=?2, partner_a=?3, partner_b=?4, event_date=?5, pin=?6, face_enabled=?7 "
        "WHERE id=?8",
        {ev.title, ev.slug, ev.partner_a, ev.partner_b, ev.event_date, ev.pin, ev.face_enabled, ev.id});
    if (!u) return std::move(u).error();
    // The outcome of the photo statements is the outcome of the whole: if they fail, the
    // transaction rolls back the event's row as well.
    if (turned_on) return photos::switch_faces_on(c, ev.id);
    if (turned_off) return photos::switch_faces_off(c, ev.id);
    return {};
  };
  auto written = co_await state->pool->transaction(std::move(write));
  if (!written) co_return std::move(written).error();
  // The PIN decides who may fetch the event's photo files: deliveries must see a new one at once.
  photos::file_cache().drop_all();
  // Comes after the commit, so that the woken worker finds the photos' changed rows.
  if (turned_on || turned_off) state->wake.notify_one();
  co_return zelvora::Status();
}

zelvora::rt::Task<Result<std::string>> rotate_upload_token(const StatePtr& state, std::string id) {
  std::string token = util::random_token();
  std::vector<db::Value> params{token, std::move(id)};
  auto changed = co_await state->pool->exec("UPDATE events SET upload_token=?1 WHERE id=?2", std::move(params));
  if (!changed) co_return std::move(changed).error();
  // The UPDATE's row count doubles as the existence test, which spares a lookup first: no row
  // changed means that no event has this id.
  if (*changed == 0) co_return Error::not_found("event not found");
  co_return token;
}

// The first candidate has a suffix of four characters, each later one five, which makes another
// clash less likely. `taken` is held by reference and must outlive the task. A failed check ends
// the search with its error rather than counting as a taken slug.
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
  // This wrapper is not a coroutine itself: its captures are read only during the call, and
  // `check` receives its own copies of the state and the candidate.
  SlugTaken taken = [state, check](const std::string& candidate) { return check(state, candidate); };
  // Awaited here so that the local `taken`, which the callee refers to, lives until the search is
  // over.
  co_return co_await unique_slug_with(std::move(text), taken);
}

// A gallery without a PIN opens before any cookie is looked at; with one, a missing cookie is a
// refusal. The expected value is computed from the current PIN, so changing the PIN makes cookies
// issued for the old one stop matching. The comparison takes constant time, so its duration does
// not tell how much of a value was right.
bool pin_unlocked(const Config& config, const EventRow& event, std::optional<std::string_view> pin_cookie) {
  if (event.pin.empty()) return true;
  const std::string expected = util::keyed_hash(config.secret, event.pin);
  return pin_cookie && util::constant_time_equal(*pin_cookie, expected);
}

zelvora::rt::Task<zelvora::Status> delete_event(StatePtr state, std::string event_id) {
  photos::RowDeleter remove_rows = [event_id = std::move(event_id)](db::Conn& c) -> zelvora::Status {
    // Must precede the DELETE: the cascade removes the photo rows that tell which files the event
    // held.
    if (auto s = photos::note_event_removals(c, event_id); !s) return s;
    // The number of deleted rows is not looked at, so an id without an event is no error in this
    // step.
    if (auto d = c.exec("DELETE FROM events WHERE id = ?1", {event_id}); !d) return std::move(d).error();
    return {};
  };
  co_return co_await photos::delete_with_files(std::move(state), std::move(remove_rows));
}

}  // namespace zelvora_server::events
