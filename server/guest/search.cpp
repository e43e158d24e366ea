#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/diag.hpp"
#include "server/guest/guest.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::guest {

using zelvora::rt::Task;

namespace {

constexpr uint32_t kSelfieBox = 900;
constexpr float kSelfieDetectThreshold = 0.3f;
constexpr const char* kUnreadableSelfie = "อ่านรูปไม่ได้ (รองรับ jpg / png / webp)";

float load_le_float(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// Orders floats by IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

}  // namespace

// ---- scoring

FaceScorer::FaceScorer(std::vector<float> selfie) : selfie_(std::move(selfie)), group_(kGroup * selfie_.size()) {}

void FaceScorer::add(std::string_view photo_id, std::span<const uint8_t> embedding) {
  size_t photo;
  if (have_last_ && photo_id == last_id_) {
    photo = last_photo_;
  } else {
    auto it = index_.find(photo_id);
    if (it == index_.end()) {
      photo = best_.size();
      best_.push_back(Match{std::string(photo_id), 0.0f});
      seen_.push_back(false);
      index_.emplace(std::string(photo_id), photo);
    } else {
      photo = it->second;
    }
    last_id_.assign(photo_id);
    last_photo_ = photo;
    have_last_ = true;
  }
  // The group is stored transposed (float j of slot k at j * kGroup + k), so that the scoring loop
  // below reads kGroup neighbouring values per step.
  const size_t n = std::min(embedding.size() / 4, selfie_.size());
  const size_t k = pending_;
  float* g = group_.data();
  const uint8_t* src = embedding.data();
  for (size_t j = 0; j < n; ++j) g[j * kGroup + k] = load_le_float(src + 4 * j);
  lengths_[k] = n;
  photos_[k] = photo;
  if (++pending_ == kGroup) flush();
}

void FaceScorer::flush() {
  if (pending_ == 0) return;
  // Each face's products are summed in index order in its own lane: the lanes run side by side,
  // which lets the compiler use vector instructions without reordering any one face's sum.
  size_t common = lengths_[0];
  for (size_t k = 1; k < pending_; ++k) common = std::min(common, lengths_[k]);
  float acc[kGroup] = {};
  const float* q = selfie_.data();
  const float* g = group_.data();
  for (size_t j = 0; j < common; ++j) {
    const float qj = q[j];
    const float* row = g + j * kGroup;
    for (size_t k = 0; k < kGroup; ++k) acc[k] += qj * row[k];
  }
  for (size_t k = 0; k < pending_; ++k) {
    float s = acc[k];
    for (size_t j = common; j < lengths_[k]; ++j) s += q[j] * g[j * kGroup + k];
    record(photos_[k], s);
  }
  pending_ = 0;
}

void FaceScorer::record(size_t photo, float score) {
  if (!seen_[photo]) {
    seen_[photo] = true;
    best_[photo].score = score;
  } else if (score > best_[photo].score) {
    best_[photo].score = score;
  }
}

std::vector<Match> FaceScorer::finish() {
  flush();
  std::vector<Match> out = std::move(best_);
  best_.clear();
  seen_.clear();
  index_.clear();
  have_last_ = false;
  return out;
}

Result<std::vector<Match>> score_event_faces(db::Conn& conn, const std::string& event_id, std::vector<float> selfie) {
  // Read straight from SQLite rather than through Row values: the stored embeddings are scored in
  // place while the statement steps, so nothing is allocated per face.
  static constexpr const char* kSql =
      "SELECT f.photo_id, f.embedding FROM faces f JOIN photos p ON p.id = f.photo_id "
      "WHERE p.event_id = ?1 AND p.status = 'ready'";
  sqlite3* db = conn.handle();
  // Every face row of the event is visited on each search; reading the file through a memory map
  // instead of a read call per page more than halves the time. The setting stays on the pooled
  // connection, where it only changes how its reads reach the file.
  sqlite3_exec(db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK)
    return Error::database(sqlite3_errmsg(db));
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } finalize{stmt};
  if (sqlite3_bind_text(stmt, 1, event_id.data(), int(event_id.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return Error::database(sqlite3_errmsg(db));
  FaceScorer scorer(std::move(selfie));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error::database(sqlite3_errmsg(db));
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    size_t id_len = size_t(sqlite3_column_bytes(stmt, 0));
    const void* blob = sqlite3_column_blob(stmt, 1);
    size_t blob_len = size_t(sqlite3_column_bytes(stmt, 1));
    scorer.add(std::string_view(id ? id : "", id ? id_len : 0),
               std::span<const uint8_t>(static_cast<const uint8_t*>(blob), blob ? blob_len : 0));
  }
  return scorer.finish();
}

Task<Result<std::vector<Match>>> score_event(const StatePtr& state, std::string event_id, std::vector<float> selfie) {
  auto job = [event_id = std::move(event_id), q = std::move(selfie)](db::Conn& conn) mutable {
    return score_event_faces(conn, event_id, std::move(q));
  };
  co_return co_await state->pool->run(std::move(job));
}

std::vector<Match> rank_matches(std::vector<Match> scored, float threshold, size_t limit) {
  std::vector<Match> kept;
  for (auto& m : scored)
    if (m.score >= threshold) kept.push_back(std::move(m));
  std::stable_sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

float round_score(float s) { return std::round(s * 1000.0f) / 1000.0f; }

std::string search_reply(const std::vector<Match>& kept, std::string_view empty_message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["count"] = kept.size();
  j["message"] = kept.empty() ? std::string(empty_message) : std::string();
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& m : kept) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["photo_id"] = m.photo_id;
    // The rounded 32-bit value, widened: 0.512f is written 0.5120000243186951. Non-finite
    // values are written as null.
    r["score"] = double(round_score(m.score));
    results.push_back(std::move(r));
  }
  j["results"] = std::move(results);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the selfie

namespace {

// The selfie decoded and fitted into 900 x 900, or the one error every undecodable selfie gets.
Result<image::Image> decode_selfie(std::span<const uint8_t> bytes) {
  auto decoded = image::decode_image(bytes);
  if (!decoded) return Error(kUnreadableSelfie);
  return image::fit(*decoded, kSelfieBox, kSelfieBox, image::Filter::Triangle);
}

// The face sessions' client that all selfie searches are together: against the import they take
// turns as one, whoever sent them (their order among addresses is the search queue's).
constexpr const char* kSelfieTurn = "selfies";

Error worker_error(Error e) {
  if (e.kind() == zelvora::ErrorKind::Join) return std::move(e).context("worker");
  return e;
}

}  // namespace

Result<std::optional<std::vector<float>>> embed_selfie(std::span<const uint8_t> bytes,
                                                       const std::shared_ptr<faces::FaceEngine>& engine) {
  auto fitted = decode_selfie(bytes);
  if (!fitted) return std::move(fitted).error();
  auto dets = engine->detect(*fitted, kSelfieDetectThreshold);
  if (!dets) return std::move(dets).error();
  if (dets->empty()) return std::optional<std::vector<float>>();
  auto embedding = engine->embed(*fitted, dets->front());
  if (!embedding) return std::move(embedding).error();
  return std::optional<std::vector<float>>(std::move(*embedding));
}

zelvora::rt::FairGate::Room selfie_room(const StatePtr& state, std::string client) {
  return state->guards.selfies.reserve(std::move(client));
}

Task<Result<std::optional<std::vector<float>>>> embed_selfie_in_turn(const StatePtr& state,
                                                                     zelvora::rt::FairGate::Room room,
                                                                     std::string bytes,
                                                                     std::shared_ptr<faces::FaceEngine> engine) {
  // The place is taken before the decode: a crowd's photos then cost nothing but their bytes
  // while they wait, and at most as many 12 MP decodes run at once as the queue has places.
  auto pass = co_await state->guards.selfies.enter(std::move(room));
  if (!pass) co_return Error::crowded(kSelfiesCrowded, kSelfieRetryAfter);
  auto decode = [bytes = std::move(bytes)] {
    return decode_selfie(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  auto fitted = co_await zelvora::rt::spawn_blocking(std::move(decode));
  if (!fitted) co_return worker_error(std::move(fitted).error());
  auto image = std::make_shared<const image::Image>(std::move(*fitted));
  auto dets = co_await engine->detect_in_turn(image, kSelfieDetectThreshold, kSelfieTurn);
  if (!dets) co_return worker_error(std::move(dets).error());
  if (dets->empty()) co_return std::optional<std::vector<float>>();
  auto embedding = co_await engine->embed_in_turn(image, dets->front(), kSelfieTurn);
  if (!embedding) co_return worker_error(std::move(embedding).error());
  co_return std::optional<std::vector<float>>(std::move(*embedding));
}

}  // namespace zelvora_server::guest
