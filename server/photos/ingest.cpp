#include "server/photos/ingest.hpp"

#include <filesystem>

#include "common/diag.hpp"
#include "server/photos/content.hpp"
#include "server/photos/photos.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace {

using zelvora::Error;
using zelvora::rt::Task;

// The insert of a new photo; nothing when the event already holds the content.
constexpr const char* kInsertPhoto =
    "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, face_status, created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,'queued','queued',?7) ON CONFLICT(event_id, orig_hash) DO NOTHING";

// A lock held a little past the busy timeout (by a large deletion, say) must not fail the file:
// its insert is tried once more after a short wait before the ingest gives up.
constexpr db::BusyRetry kInsertRetry{std::chrono::milliseconds(250), std::chrono::seconds(1), 2};
// Removing the original of a file whose row could not be written takes the write lock too; it is
// given a little more patience, since giving up leaves an original that no photo holds.
constexpr db::BusyRetry kRemoveRetry{std::chrono::milliseconds(250), std::chrono::seconds(1), 3};

constexpr const char* kTarget = "zelvora_server::photos";

}  // namespace

zelvora::Status check_size(const std::string& file_name, uint64_t size) {
  if (size > kMaxPhotoBytes) return Error::invalid(file_name + " ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด");
  return {};
}

Result<std::optional<Ingested>> screen(const std::string& file_name, uint64_t size) {
  if (size == 0) return std::optional<Ingested>(Ingested::Duplicate);
  if (auto s = check_size(file_name, size); !s) return std::move(s).error();
  if (!normalize_ext(file_name))
    return Error::invalid("ไฟล์ " + file_name + " ไม่ใช่ประเภทที่รองรับ (รองรับ jpg / jpeg / png / webp)");
  // The name is kept with the row, so its length is judged here, once the file would be kept.
  if (file_name_fault(file_name) == NameFault::TooLong)
    return Error::invalid("ชื่อไฟล์ยาวเกิน " + std::to_string(kMaxFileNameChars) +
                          " ตัวอักษร — ย่อชื่อไฟล์แล้วอัปโหลดใหม่");
  return std::optional<Ingested>();
}

Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id,
                             const std::string& file_name, const std::string& ext, Incoming& file) {
  auto n = c.exec(kInsertPhoto,
                  {util::new_id(), event_id, file.hash(), file_name, ext, int64_t(file.size()), util::now_ms()});
  if (!n || *n == 0) return n;
  // A deletion of the last photo of this content may have removed the original after it was
  // placed. The deletion holds the write lock from its count until the original is in its trash,
  // so once this insert has run, an original that is missing is one to place again.
  std::error_code ec;
  if (!std::filesystem::exists(config.orig_path(file.hash(), ext), ec)) {
    if (auto s = file.place(config, ext); !s) return std::move(s).error();
  }
  return n;
}

Task<Result<Ingested>> ingest(StatePtr state, std::string event_id, std::string file_name, Incoming file) {
  auto screened = screen(file_name, file.size());
  if (!screened) co_return std::move(screened).error();
  if (*screened) co_return **screened;
  const std::string ext = *normalize_ext(file_name);

  // The original is in place before its row exists: a worker that finds the row finds the file.
  const Config& config = state->config;
  auto place_job = [&] {
    auto placed = file.place(config, ext);
    if (!placed) file.discard();
    return placed;
  };
  auto placed = co_await zelvora::rt::spawn_blocking(std::move(place_job));
  if (!placed) co_return std::move(placed).error();

  auto insert_job = [&](db::Conn& c) {
    auto n = insert_photo(c, config, event_id, file_name, ext, file);
    // The bytes are in the store now (or were not needed): the temporary name goes, here on the
    // blocking pool rather than wherever the task ends. An insert to be tried again keeps them: it
    // may have to place the original once more.
    if (n || !db::is_busy(n.error())) file.discard();
    return n;
  };
  auto insert_once = [&] { return state->pool->run(insert_job); };
  auto insert_waits = [&file_name](const Error& e, std::chrono::milliseconds wait) {
    zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                        "storing " + file_name + ": the database is busy (" + e.full() + "), again in " +
                            std::to_string(wait.count()) + " ms");
  };
  auto inserted = co_await db::retry_busy(std::move(insert_once), kInsertRetry, std::move(insert_waits));
  if (!inserted) {
    // Nothing of a file whose row could not be written stays: the original placed for it goes
    // again, unless another photo uses the content (remove_if_unused decides that under the write
    // lock, so a concurrent ingest of the same content keeps its original).
    auto drop = [&file] { file.discard(); };
    (void)co_await zelvora::rt::spawn_blocking(std::move(drop));
    const Content stored{file.hash(), ext};
    auto remove_once = [&state, &stored] { return remove_if_unused(state, stored); };
    auto remove_waits = [&stored](const Error& e, std::chrono::milliseconds wait) {
      zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                          "removing the unused original " + stored.hash + ": the database is busy (" + e.full() +
                              "), again in " + std::to_string(wait.count()) + " ms");
    };
    auto removed = co_await db::retry_busy(std::move(remove_once), kRemoveRetry, std::move(remove_waits));
    if (!removed)
      zelvora::diag::emit(zelvora::diag::Level::Error, kTarget,
                          "the original " + stored.hash + " of " + file_name +
                              " stays without a photo: " + removed.error().full());
    // The insert fails on the foreign key once the event is gone.
    std::vector<db::Value> params{event_id};
    auto event = co_await state->pool->query_opt("SELECT 1 FROM events WHERE id = ?1", std::move(params));
    if (event && !event->has_value()) co_return Error::not_found("event not found");
    co_return std::move(inserted).error();
  }
  if (*inserted == 0) co_return Ingested::Duplicate;
  state->wake.notify_one();
  co_return Ingested::Inserted;
}

}  // namespace zelvora_server::photos
