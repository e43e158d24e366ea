// The guest portal: a gallery reached by its slug without an account, its PIN gate, the selfie
// search and the download of chosen photos. This folder owns what a guest sees of a gallery (its
// photo counts and pages, gallery.cpp), the PIN unlock with its limit on wrong PINs (unlock.cpp),
// the selfie search (embedding in turn, scoring, ranking, the reply, search.cpp); the routes are in
// the HTTP layer (api/guest.cpp), the archive of chosen photos in zip/.
//
// A guest leaves no trace on the server: unlocking a gallery hands out a cookie named from the
// event's id whose value is the keyed hash of the server secret and the PIN; every gated request
// recomputes and compares it (events::pin_unlocked). Nothing here writes to the database.
//
// Thread-safety: everything here may run on any thread; the blocking functions (embed_selfie,
// score_event_faces) belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/state.hpp"
#include "server/db/pool.hpp"
#include "server/events/events.hpp"
#include "server/faces/engine.hpp"
#include "server/photos/photos.hpp"

namespace zelvora_server::guest {

// ---- the gallery

// The event's photos by status: all of them, the ready ones, and those still waiting for or in
// processing.
struct Summary {
  int64_t total = 0;
  int64_t ready = 0;
  int64_t pending = 0;
};
zelvora::rt::Task<Result<Summary>> summary(const StatePtr& state, std::string event_id);

// The number of the event's ready photos: all a guest can see of it.
zelvora::rt::Task<Result<int64_t>> ready_count(const StatePtr& state, std::string event_id);

inline constexpr int64_t kDefaultPageSize = 200;
inline constexpr int64_t kMaxPageSize = 500;

// The page at `offset` (below 0: 0) of the event's ready photos, newest first and, at the same
// time, by descending id; `limit` photos at most, clamped to 1..kMaxPageSize, kDefaultPageSize when
// not given; with the number of them all. The count and the page are two statements: a photo made
// ready in between may show in one and not the other.
zelvora::rt::Task<Result<photos::PhotoPage>> photo_page(const StatePtr& state, std::string event_id,
                                                        std::optional<int64_t> limit,
                                                        std::optional<int64_t> offset);

// ---- the PIN unlock

// Past the limit of wrong PINs of one address at one gallery: try again later.
inline constexpr const char* kTooManyPins = "ใส่ PIN ผิดหลายครั้งเกินไป — ลองใหม่อีกครั้งในสักครู่";

// A guest at `client` unlocking the event with `pin`: the value of the gallery's PIN cookie, or
// nothing when the event has no PIN (no cookie; the PIN is not looked at). The PIN is accepted
// when, trimmed, it equals the event's; else kind Forbidden ("PIN ไม่ถูกต้อง"). Wrong PINs are
// limited per address and event (ServerState.guards.wrong_pins): past the limit kind Limited
// (kTooManyPins, with the wait) and the PIN is not looked at.
Result<std::optional<std::string>> unlock(const StatePtr& state, std::string_view client,
                                          const events::EventRow& event, std::string_view pin);

// ---- selfie search

// The largest selfie accepted (30 MiB).
inline constexpr uint64_t kMaxSelfieBytes = 31457280;
inline constexpr size_t kMaxMatches = 60;

// Decodes the selfie (format by content, orientation ignored), fits it into 900 x 900, detects
// faces and embeds the largest one. Nothing when no face is found. Blocking.
Result<std::optional<std::vector<float>>> embed_selfie(std::span<const uint8_t> bytes,
                                                       const std::shared_ptr<faces::FaceEngine>& engine);

// Tells a guest whose selfie finds the search queue full when to try again.
inline constexpr const char* kSelfiesCrowded = "มีคนค้นหาด้วยใบหน้าอยู่มาก ลองใหม่อีกครั้งในสักครู่";
inline constexpr std::chrono::seconds kSelfieRetryAfter{2};

// Room in the search queue (ServerState.guards.selfies) for a selfie of a guest at `client`,
// taken before its body is read: a crowd's photos are then refused before they are received, and
// no more are received at once than the queue can hold. Empty when there is none.
zelvora::rt::FairGate::Room selfie_room(const StatePtr& state, std::string client);

// embed_selfie with the room of selfie_room, in turn among the addresses: the decode waits for a
// place of the search queue, detection and embedding for their turns of the face sessions; none
// of the waiting holds a thread. Kind Crowded (kSelfiesCrowded) when the room is empty or its
// caller was displaced. A blocking job that failed by throwing is kind Join under "worker".
zelvora::rt::Task<Result<std::optional<std::vector<float>>>> embed_selfie_in_turn(
    const StatePtr& state, zelvora::rt::FairGate::Room room, std::string bytes,
    std::shared_ptr<faces::FaceEngine> engine);

struct Match {
  std::string photo_id;
  float score = 0;
};

// The best score per photo over the faces fed to it, in the order the photos first appeared.
// Each stored embedding is scored against the selfie by a dot product over their common length,
// summed in index order in 32-bit floats; a later face of a photo replaces the photo's score only
// when it is greater. Faces are scored in groups straight from the stored bytes: no allocation per
// face.
class FaceScorer {
 public:
  explicit FaceScorer(std::vector<float> selfie);
  // `embedding` is the stored byte form (little-endian floats; trailing 1-3 bytes ignored). The
  // bytes are copied: they need not outlive the call.
  void add(std::string_view photo_id, std::span<const uint8_t> embedding);
  // Scores what is still pending and returns the photos with their best scores, in first-seen order.
  std::vector<Match> finish();

 private:
  static constexpr size_t kGroup = 8;
  void flush();
  void record(size_t photo, float score);

  std::vector<float> selfie_;
  // Pending faces: their floats in group slots of selfie_.size() each, their lengths and photos.
  std::vector<float> group_;
  size_t lengths_[kGroup] = {};
  size_t photos_[kGroup] = {};
  size_t pending_ = 0;
  std::vector<Match> best_;
  std::vector<bool> seen_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::string last_id_;
  size_t last_photo_ = 0;
  bool have_last_ = false;
};

// Scores every stored face of the event's ready photos against the selfie, reading the rows
// straight from SQLite on `conn`. Blocking.
Result<std::vector<Match>> score_event_faces(db::Conn& conn, const std::string& event_id, std::vector<float> selfie);
// score_event_faces on a connection of the shared pool, on the blocking pool.
zelvora::rt::Task<Result<std::vector<Match>>> score_event(const StatePtr& state, std::string event_id,
                                                          std::vector<float> selfie);

// Keeps the photos scoring at least `threshold` (not-a-number never does), best first (stable,
// IEEE total order), at most `limit`.
std::vector<Match> rank_matches(std::vector<Match> scored, float threshold, size_t limit = kMaxMatches);

// round(s x 1000) / 1000 in 32-bit floats, halves away from zero.
float round_score(float s);

// The reply of a search: count, message, results (photo_id, score), in that order.
std::string search_reply(const std::vector<Match>& kept, std::string_view empty_message);

inline constexpr const char* kNoFaceMessage =
    "ไม่พบใบหน้าในรูป — ลองถ่ายเซลฟี่หน้าตรง แสงสว่าง ไม่มีอะไรบังใบหน้า";
inline constexpr const char* kNoMatchMessage =
    "ยังไม่พบรูปที่คล้ายกัน — ช่างภาพอาจยังอัปโหลดรูปไม่ครบ หรือลองใช้รูปเซลฟี่ที่เห็นหน้าชัดขึ้น";

}  // namespace zelvora_server::guest
