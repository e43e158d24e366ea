// events/ owns the `events` table: its records, the lookups every event-related handler starts
// with, the lists of events, the creation of an event (from the administrator's form or for an
// import folder) with its unique slug, the edit with its rules, the upload token's renewal and the
// deletion, the PIN test of a gallery and the gallery's QR code (qr.cpp).
//
// The lookups answer the event, or an error: of kind NotFound ("event not found") when no row
// matches, of kind Database when the statement fails or the row cannot be decoded. Refusals of the
// rules are errors of kind Invalid or Conflict whose message is meant for the user. Everything runs
// on the shared pool; an edit and a deletion each write in one transaction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/state.hpp"
#include "server/db/pool.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::events {

// One `events` row, read by column name.
struct EventRow {
  std::string id;
  std::string slug;
  std::string title;
  std::string partner_a;
  std::string partner_b;
  std::string event_date;
  std::string pin;  // empty: the gallery has no PIN
  int64_t face_enabled = 1;
  std::string upload_token;
  int64_t created_at = 0;

  static Result<EventRow> from_row(const db::Row& row);
};

// An EventRow with its photo counts.
struct EventWithStats {
  EventRow event;
  int64_t total = 0;
  int64_t ready = 0;
  int64_t pending = 0;
  int64_t faces_done = 0;

  static Result<EventWithStats> from_row(const db::Row& row);
  // The event object: fourteen members in declared order, compact.
  nlohmann::ordered_json to_json() const;
};

extern const char* const EVENT_COLS;
extern const char* const STATS_COLS;

zelvora::rt::Task<Result<EventRow>> load_event(const StatePtr& state, std::string id);
zelvora::rt::Task<Result<EventWithStats>> load_event_with_stats(const StatePtr& state, std::string id);
zelvora::rt::Task<Result<EventRow>> load_event_by_slug(const StatePtr& state, std::string slug);

// Every event with its counts, newest first.
zelvora::rt::Task<Result<std::vector<EventWithStats>>> list_with_stats(const StatePtr& state);
// The slug of every event, newest first.
zelvora::rt::Task<Result<std::vector<std::string>>> slugs(const StatePtr& state);

// What names an event to a signed-in tunnel agent.
struct EventLabel {
  std::string id;
  std::string slug;
  std::string title;
};
// The label of every event, newest first.
zelvora::rt::Task<Result<std::vector<EventLabel>>> labels(const StatePtr& state);

// The values of a new event as the administrator's form sends them.
struct EventForm {
  std::string title;
  std::string partner_a;
  std::string partner_b;
  std::string event_date;
  std::string pin;  // empty: no PIN
  bool face_enabled = true;
};

// A new event's values as they will be stored, made only by the named constructors below, so that
// every stored event has passed the rules of where it came from.
class NewEvent {
 public:
  // The administrator's form: the title and every text trimmed at both ends (Unicode white space).
  // Refused with kind Invalid when the trimmed title is empty ("กรุณาใส่ชื่องาน (title)") or the
  // PIN has more than 12 characters as sent, before trimming ("PIN ต้องไม่เกิน 12 ตัวอักษร").
  static Result<NewEvent> from_form(EventForm form);
  // An import folder's event: titled as given (the folder's name, not trimmed), without partners,
  // date or PIN, face search on.
  static NewEvent for_folder(std::string title);

  const EventForm& values() const { return values_; }

 private:
  explicit NewEvent(EventForm values) : values_(std::move(values)) {}
  EventForm values_;
};

// Stores a new event: a slug made by unique_slug from its title, a new id, a new upload token and
// the creation time. Returns the stored row; a slug taken meanwhile fails the insert on the unique
// constraint (kind Database).
zelvora::rt::Task<Result<EventRow>> create_event(const StatePtr& state, NewEvent event);

// An edit of an event: the values given replace the stored ones, the others stay.
struct EventEdit {
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> partner_a;
  std::optional<std::string> partner_b;
  std::optional<std::string> event_date;
  std::optional<std::string> pin;
  std::optional<bool> face_enabled;
};

// Applies an edit to the event `id`. Every check runs before anything is written, in this order, and
// the first failing one is the answer: the event exists (NotFound "event not found"); a title given
// is not empty once trimmed (Invalid "title cannot be empty"); a slug given, normalised by slugify,
// is the event's own or no other event's (Conflict "slug '<slug>' is already in use"); a PIN given
// has at most 12 characters as sent (Invalid, as for a new event). The texts are stored trimmed. A
// face-search switch that changes takes its photos along (photos::switch_faces_on/off) in the same
// transaction, and wakes a worker. Deliveries see the new PIN at once.
zelvora::rt::Task<zelvora::Status> update_event(const StatePtr& state, std::string id, EventEdit edit);

// Gives the event a new upload token and returns it; the old one stops working at once. NotFound
// "event not found" when no event has the id.
zelvora::rt::Task<Result<std::string>> rotate_upload_token(const StatePtr& state, std::string id);

// Deletes an event with its photos and their faces (through the cascading foreign keys), and frees
// the files that no other photo names (photos/content.hpp): answers once the transaction that
// notes them and deletes the rows has committed.
zelvora::rt::Task<zelvora::Status> delete_event(StatePtr state, std::string event_id);

// A slug for a new event made from a title or folder name: slugify(text) + "-" + 4 or 5 suffix
// characters, checked against the table up to five times.
zelvora::rt::Task<Result<std::string>> unique_slug(const StatePtr& state, std::string text);

// Whether a candidate slug is taken already, or the error of the check.
using SlugTaken = std::function<zelvora::rt::Task<Result<bool>>(const std::string& candidate)>;
// unique_slug with the check supplied by the caller (the table check in unique_slug itself).
zelvora::rt::Task<Result<std::string>> unique_slug_with(std::string text, const SlugTaken& taken);

// Whether a request may see the event's gallery: no PIN, or `pin_cookie`, the value of the
// gallery's PIN cookie (named from the event's id) that the request carries, is the keyed hash of
// the server secret and the PIN.
bool pin_unlocked(const Config& config, const EventRow& event, std::optional<std::string_view> pin_cookie);

// The QR code of a gallery address as an 8-bit RGBA PNG: level M, smallest version, a quiet zone of
// four modules, square modules of ceil(720 / (modules + 8)) pixels. Errors, of kind Invalid (the
// address cannot be encoded), read "qr generation failed: …" or "png encode failed: …". Blocking
// (CPU only).
Result<std::string> gallery_qr_png(const std::string& text);

}  // namespace zelvora_server::events
