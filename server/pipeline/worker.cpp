#include "server/pipeline/worker.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "common/diag.hpp"
#include "server/faces/engine.hpp"
#include "server/photos/content.hpp"
#include "server/photos/status.hpp"
#include "server/image/image.hpp"
#include "server/image/original.hpp"
#include "server/util/files.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::pipeline {

using image::decode_image;
using image::Image;
using image::make_copies;
using image::read_original;

namespace fs = std::filesystem;
namespace diag = zelvora::diag;
using zelvora::Error;
using zelvora::Result;
using zelvora::Status;
using zelvora::rt::Task;

namespace {

constexpr const char* kTarget = "zelvora_server::pipeline";
constexpr auto kIdleWait = std::chrono::seconds(15);
constexpr auto kPollRetry = std::chrono::seconds(5);
// A claim or a record that met a busy database (another connection held the write lock past the
// busy timeout) is tried again, soon at first, then every poll's back-off, for as long as it takes:
// the lock is not the photo's fault, and giving up would leave the photo `failed` or `processing`.
constexpr db::BusyRetry kBusyRetry{std::chrono::milliseconds(100), kPollRetry, 0};

constexpr const char* kWorkRowSql =
    "SELECT p.id, p.orig_hash, p.ext, p.status, p.face_status, e.face_enabled FROM photos p "
    "JOIN events e ON e.id = p.event_id WHERE p.id = ?1";
constexpr const char* kNextQueuedSql =
    "SELECT id FROM photos WHERE status='queued' ORDER BY created_at ASC LIMIT 1";
constexpr const char* kNextFacesSql =
    "SELECT p.id FROM photos p JOIN events e ON e.id = p.event_id "
    "WHERE p.status='ready' AND p.face_status='queued' AND e.face_enabled=1 ORDER BY p.created_at ASC LIMIT 1";

struct WorkRow {
  std::string id, orig_hash, ext, status, face_status;
  bool face_enabled = false;
};

Result<WorkRow> read_work_row(const db::Row& r) {
  WorkRow w;
  auto id = r.text("id");
  if (!id) return std::move(id).error();
  auto hash = r.text("orig_hash");
  if (!hash) return std::move(hash).error();
  auto ext = r.text("ext");
  if (!ext) return std::move(ext).error();
  auto status = r.text("status");
  if (!status) return std::move(status).error();
  auto face_status = r.text("face_status");
  if (!face_status) return std::move(face_status).error();
  auto enabled = r.boolean("face_enabled");
  if (!enabled) return std::move(enabled).error();
  w.id = std::move(*id);
  w.orig_hash = std::move(*hash);
  w.ext = std::move(*ext);
  w.status = std::move(*status);
  w.face_status = std::move(*face_status);
  w.face_enabled = *enabled;
  return w;
}

// A blocking job's failure as the worker reports it: "worker join: …" when the job died (it threw),
// else the job's own error, under `context` when one is given.
Error join_error(Error e, std::string context = {}) {
  if (e.kind() == zelvora::ErrorKind::Join) return std::move(e).context("worker join");
  if (context.empty()) return e;
  return std::move(e).context(std::move(context));
}

// The outcome of a blocking job, its failure worded by join_error.
template <class T>
Result<T> joined(Result<T> r) {
  if (r) return r;
  return join_error(std::move(r).error());
}

void report_busy(const std::string& id, const char* what, const Error& e, std::chrono::milliseconds wait) {
  diag::emit(diag::Level::Warning, kTarget,
             "photo " + id + ": " + what + " waits for the database (" + e.full() + "), again in " +
                 std::to_string(wait.count()) + " ms");
}

// One write of a photo's life (a claim, a record) on a pooled connection, tried again while the
// database is busy.
template <class F>
auto write_step(const StatePtr& state, const std::string& id, const char* what, F fn)
    -> Task<std::invoke_result_t<F&, db::Conn&>> {
  auto attempt = [&state, &fn] { return state->pool->run(fn); };
  auto told = [&id, what](const Error& e, std::chrono::milliseconds wait) { report_busy(id, what, e, wait); };
  co_return co_await db::retry_busy(std::move(attempt), kBusyRetry, std::move(told));
}

// The faces stored (photos::store_faces, its own transaction) on the blocking pool, once.
Task<Result<bool>> store_faces_once(StatePtr state, std::string id,
                                    std::shared_ptr<const std::vector<photos::FaceRow>> faces) {
  auto job = [state, id, faces] { return photos::store_faces(*state->pool, id, *faces); };
  co_return joined(co_await zelvora::rt::spawn_blocking(std::move(job)));
}

std::shared_ptr<faces::FaceEngine> ready_engine(const ServerState& state) {
  auto slot = state.face.get();
  if (!slot || !slot->is_ready()) return nullptr;
  return slot->engine;
}

// The face sessions' client that every face step of the import is: the two workers take their
// turns together, so that a crowd of selfie searches leaves the import its share and no more.
constexpr const char* kImportTurn = "import";

// Detects on the web-size image and embeds the largest faces first, each inference in the import's
// turn of its session.
Task<Result<std::vector<photos::FaceRow>>> index_faces(std::shared_ptr<faces::FaceEngine> engine,
                                                       std::shared_ptr<const Image> image) {
  auto dets = joined(co_await engine->detect_in_turn(image, kFaceScoreThreshold, kImportTurn));
  if (!dets) co_return std::move(dets).error();
  std::vector<photos::FaceRow> out;
  for (const faces::Detection& d : *dets) {
    if (out.size() == kMaxFacesPerPhoto) break;
    auto emb = joined(co_await engine->embed_in_turn(image, d, kImportTurn));
    if (!emb) co_return std::move(emb).error();
    out.push_back({d[10], d[11], d[12], d[13], d[14], faces::embedding_to_bytes(*emb)});
  }
  co_return out;
}

// Indexes the faces of a photo whose face status the caller has set to `processing`: detects on
// the web-size image (`web`, or else the web copy read back from its file), embeds the largest
// faces, and stores them with the face status `done` (photos::store_faces). Answers the number of
// faces stored, or nothing when the claim no longer held (face search switched off, photo deleted)
// and nothing was written. A failure leaves the stored faces as they were; the caller then marks
// the face status `failed`.
Task<Result<std::optional<size_t>>> face_index(StatePtr state, std::string id, std::string hash,
                                               std::optional<Image> web, std::shared_ptr<faces::FaceEngine> engine) {
  if (!web) {
    const fs::path path = state->config.web_path(hash);
    auto read_job = [path] { return util::read_file(path); };
    auto bytes = joined(co_await zelvora::rt::spawn_blocking(std::move(read_job)));
    if (!bytes) co_return std::move(bytes).error();
    auto decode_job = [b = std::move(*bytes)] { return decode_image(b); };
    auto img = joined(co_await zelvora::rt::spawn_blocking(std::move(decode_job)));
    if (!img) co_return std::move(img).error();
    web.emplace(std::move(*img));
  }

  auto found = co_await index_faces(std::move(engine), std::make_shared<const Image>(std::move(*web)));
  if (!found) co_return std::move(found).error();

  const size_t n = found->size();
  auto faces = std::make_shared<const std::vector<photos::FaceRow>>(std::move(*found));
  auto attempt = [&state, &id, &faces] { return store_faces_once(state, id, faces); };
  auto told = [&id](const Error& e, std::chrono::milliseconds wait) { report_busy(id, "storing its faces", e, wait); };
  auto stored = co_await db::retry_busy(std::move(attempt), kBusyRetry, std::move(told));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<size_t>();
  co_return std::optional<size_t>(n);
}

Task<Result<std::optional<std::string>>> next_photo(const StatePtr& state) {
  auto queued = co_await state->pool->query_opt(kNextQueuedSql);
  if (!queued) co_return std::move(queued).error();
  const std::optional<db::Row>* found = &*queued;
  Result<std::optional<db::Row>> faces_due;
  if (!queued->has_value() && ready_engine(*state)) {
    faces_due = co_await state->pool->query_opt(kNextFacesSql);
    if (!faces_due) co_return std::move(faces_due).error();
    found = &*faces_due;
  }
  if (!found->has_value()) co_return std::optional<std::string>();
  auto id = (*found)->text("id");
  if (!id) co_return std::move(id).error();
  co_return std::optional<std::string>(std::move(*id));
}

}  // namespace

void start(StatePtr state) {
  state->tasks.spawn(worker_loop(state, 0));
  state->tasks.spawn(worker_loop(state, 1));
}

Task<void> requeue_interrupted(StatePtr state) {
  auto job = [](db::Conn& c) { return photos::requeue_interrupted(c); };
  auto n = co_await state->pool->run(std::move(job));
  if (n && *n > 0) diag::emit(diag::Level::Info, kTarget, "re-queued " + std::to_string(*n) + " interrupted photos");
  state->wake.notify_one();
}

Task<void> worker_loop(StatePtr state, int index) {
  // A stop is looked at between photos only: a photo taken is carried through all its steps (its
  // files are written whole under their final names, its status recorded), so that the stop never
  // leaves it `failed` for want of time. Waits end early on a stop.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto stop = co_await boost::asio::this_coro::cancellation_state;
  diag::emit(diag::Level::Debug, kTarget, "pipeline worker " + std::to_string(index) + " started");
  while (!zelvora::rt::stop_requested(stop)) {
    auto next = co_await next_photo(state);
    if (!next) {
      diag::emit(diag::Level::Error, kTarget, "queue poll failed: " + next.error().full());
      co_await zelvora::rt::sleep_for(kPollRetry);
      continue;
    }
    if (!*next) {
      co_await state->wake.wait_for(kIdleWait);
      continue;
    }
    const std::string id = std::move(**next);
    auto done = co_await process_photo(state, id);
    if (done) continue;
    if (db::is_busy(done.error())) {
      // Only a failure of the processing itself makes a photo failed: one that met a busy database
      // before its claim is still queued, and is taken again after the back-off.
      diag::emit(diag::Level::Warning, kTarget,
                 "photo " + id + " left for later, the database is busy: " + done.error().full());
      co_await zelvora::rt::sleep_for(kPollRetry);
      continue;
    }
    const std::string text = done.error().full();
    diag::emit(diag::Level::Error, kTarget, "photo " + id + " failed: " + text);
    // A photo must not stay `processing` because its failure could not be written down: the write
    // is tried again until it goes through (a database that stays broken holds up every worker
    // anyway). A photo that is ready or gone is left as it is.
    const std::string reason = util::first_chars(text, kMaxErrorChars);
    for (;;) {
      auto mark = [id, reason](db::Conn& c) { return photos::mark_failed(c, id, reason); };
      auto marked = co_await state->pool->run(std::move(mark));
      if (marked) break;
      // Stopping: the photo stays `processing`, which the next start puts back in the queue.
      if (zelvora::rt::stop_requested(stop)) co_return;
      diag::emit(diag::Level::Error, kTarget,
                 "could not record that photo " + id + " failed: " + marked.error().full() + "; trying again");
      co_await zelvora::rt::sleep_for(kPollRetry);
    }
  }
}

namespace {

// The copies step of a queued photo: its claim, its thumbnail and web copy written, and the photo
// recorded ready. Gives the web-size image for the face step, or nothing when the step ends the
// photo's turn: another worker claimed it first, or it was deleted while its copies were made.
Task<Result<std::optional<Image>>> copies_step(const StatePtr& state, const WorkRow& row) {
  const Config& config = state->config;
  auto claim = [id = row.id](db::Conn& c) { return photos::claim(c, id); };
  auto claimed = co_await write_step(state, row.id, "claim", std::move(claim));
  if (!claimed) co_return std::move(claimed).error();
  if (!*claimed) co_return std::optional<Image>();

  const fs::path orig = config.orig_path(row.orig_hash, row.ext);
  auto read_job = [orig] { return read_original(orig); };
  auto bytes = co_await zelvora::rt::spawn_blocking(std::move(read_job));
  if (!bytes) co_return join_error(std::move(bytes).error(), "reading original " + orig.string());

  // Decoding, turning, both fits and both encodings in one job, which spreads them over the cores
  // itself. The original's bytes go with the job and are released when it ends.
  auto copies_job = [b = std::move(*bytes)] { return make_copies(b.bytes()); };
  auto encoded = joined(co_await zelvora::rt::spawn_blocking(std::move(copies_job)));
  if (!encoded) co_return std::move(encoded).error();
  const int64_t width = encoded->width, height = encoded->height;
  const std::optional<int64_t> taken_at = encoded->taken_at;

  const fs::path web_path = config.web_path(row.orig_hash);
  const fs::path thumb_path = config.thumb_path(row.orig_hash);
  auto write_web = [&web_path, &encoded] { return util::write_file_atomic(web_path, encoded->web_jpeg); };
  auto wrote_web = co_await zelvora::rt::spawn_blocking(std::move(write_web));
  if (!wrote_web) co_return join_error(std::move(wrote_web).error(), "writing " + web_path.string());
  auto write_thumb = [&thumb_path, &encoded] { return util::write_file_atomic(thumb_path, encoded->thumb_jpeg); };
  if (auto t = joined(co_await zelvora::rt::spawn_blocking(std::move(write_thumb))); !t) co_return std::move(t).error();

  auto mark_ready = [id = row.id, width, height, taken_at](db::Conn& c) {
    return photos::mark_ready(c, id, width, height, taken_at);
  };
  auto ready = co_await write_step(state, row.id, "recording it ready", std::move(mark_ready));
  if (!ready) co_return std::move(ready).error();
  if (!*ready) {
    // The photo was deleted (alone or with its event) while its copies were made: they go too,
    // unless another photo holds the same content. Here, as part of this photo's turn, which a
    // stop lets finish; its deletion took care of the original.
    diag::emit(diag::Level::Info, kTarget, "photo " + row.id + " was deleted while it was processed");
    auto remove_job = [state, hash = row.orig_hash] {
      return photos::remove_unheld_copies(*state->pool, state->config, hash);
    };
    if (auto removed = joined(co_await zelvora::rt::spawn_blocking(std::move(remove_job))); !removed)
      diag::emit(diag::Level::Warning, kTarget, "copies of deleted photo " + row.id + " stay: " + removed.error().full());
    co_return std::optional<Image>();
  }
  diag::emit(diag::Level::Info, kTarget,
             "ready: photo " + row.id + " (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  co_return std::optional<Image>(std::move(encoded->web));
}

// The face step of a photo whose faces are queued: switched off for its event, left queued while
// the engine is not ready, else claimed and indexed from `web` (the copy just made, or read back
// from its file when unset).
Task<Status> face_step(const StatePtr& state, const WorkRow& row, std::optional<Image> web) {
  if (!row.face_enabled) {
    auto disable = [id = row.id](db::Conn& c) { return photos::disable_faces(c, id); };
    auto off = co_await write_step(state, row.id, "recording its faces off", std::move(disable));
    if (!off) co_return std::move(off).error();
    co_return Status();
  }
  // Still loading or unavailable: the photo stays `queued` and comes back through the face list.
  auto engine = ready_engine(*state);
  if (!engine) co_return Status();

  auto claim_faces = [id = row.id](db::Conn& c) { return photos::claim_faces(c, id); };
  auto claimed = co_await write_step(state, row.id, "face claim", std::move(claim_faces));
  if (!claimed) co_return std::move(claimed).error();
  if (!*claimed) co_return Status();

  auto indexed = co_await face_index(state, row.id, row.orig_hash, std::move(web), std::move(engine));
  if (!indexed) {
    auto mark = [id = row.id](db::Conn& c) { return photos::faces_failed(c, id); };
    (void)co_await write_step(state, row.id, "recording its face failure", std::move(mark));
    co_return std::move(indexed).error();
  }
  if (!*indexed) {
    diag::emit(diag::Level::Info, kTarget, "face index: photo " + row.id + " dropped (face search switched off or photo deleted)");
    co_return Status();
  }
  diag::emit(diag::Level::Info, kTarget,
             "face index: photo " + row.id + " \u2192 " + std::to_string(**indexed) + " faces");
  co_return Status();
}

}  // namespace

Task<Status> process_photo(StatePtr state, std::string photo_id) {
  std::vector<db::Value> id_param{photo_id};
  auto found = co_await state->pool->query_opt(kWorkRowSql, std::move(id_param));
  if (!found) co_return std::move(found).error();
  if (!found->has_value()) co_return Error("photo " + photo_id + " not found");
  auto work = read_work_row(**found);
  if (!work) co_return std::move(work).error();
  const WorkRow row = std::move(*work);

  // Faces are read from the web copy: a photo another worker is still processing (or one that
  // failed) has none yet; it comes back through the face list once it is ready.
  if (row.status != "queued" && row.status != "ready") co_return Status();

  std::optional<Image> web;
  if (row.status == "queued") {
    auto made = co_await copies_step(state, row);
    if (!made) co_return std::move(made).error();
    if (!*made) co_return Status();
    web = std::move(*made);
  }
  if (row.face_status != "queued") co_return Status();
  co_return co_await face_step(state, row, std::move(web));
}

}  // namespace zelvora_server::pipeline
