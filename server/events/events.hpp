// Events: the records of the `events` table, the lookups every event-related handler starts with,
// unique slugs for new events, and the PIN test of a gallery.
//
// The lookups answer the event, or an error: of kind NotFound ("event not found") when no row
// matches, of kind Database when the statement fails or the row cannot be decoded. They run on the
// shared pool and lock nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// Deletes an event with its photos and their faces (through the cascading foreign keys), and the
// files of every content no other photo uses. The contents are read in the same transaction,
// before anything is deleted.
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
// four modules, square modules of ceil(720 / (modules + 8)) pixels. Errors read "qr generation
// failed: …" or "png encode failed: …". Blocking (CPU only).
Result<std::string> gallery_qr_png(const std::string& text);

}  // namespace zelvora_server::events
