#include "server/photos/ingest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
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

namespace {

// An original that this attempt placed for a row that did not come goes again unless a photo
// names it; a file that was there before is not this attempt's to remove. Under the content lock.
void unplace(db::Pool& pool, const Config& config, const Content& placed) {
  auto named = pool.with_conn([&](db::Conn& c) {
    return c.query_opt("SELECT 1 FROM photos WHERE orig_hash = ?1 AND ext = ?2 LIMIT 1", {placed.hash, placed.ext});
  });
  if (named && named->has_value()) return;
  if (named && ::unlink(config.orig_path(placed.hash, placed.ext).c_str()) == 0) return;
  zelvora::diag::emit(zelvora::diag::Level::Error, kTarget,
                      "the original " + placed.hash + "." + placed.ext + " stays without a photo: " +
                          (named ? std::string(std::strerror(errno)) : named.error().full()));
}

}  // namespace

Result<int64_t> store_photo(db::Pool& pool, const Config& config, const std::string& event_id,
                            const std::string& file_name, const std::string& ext, Incoming& file) {
  auto lock = lock_content(file.hash());
  auto placed = file.place(config, ext);
  if (!placed) return std::move(placed).error();
  auto n = pool.with_conn([&](db::Conn& c) {
    return c.exec(kInsertPhoto,
                  {util::new_id(), event_id, file.hash(), file_name, ext, int64_t(file.size()), util::now_ms()});
  });
  if (*placed && (!n || *n == 0)) unplace(pool, config, Content{file.hash(), ext});
  return n;
}

Task<Result<Ingested>> ingest(StatePtr state, std::string event_id, std::string file_name, Incoming file) {
  auto screened = screen(file_name, file.size());
  if (!screened) co_return std::move(screened).error();
  if (*screened) co_return **screened;
  const std::string ext = *normalize_ext(file_name);

  auto store_job = [&] { return store_photo(*state->pool, state->config, event_id, file_name, ext, file); };
  auto store_once = [&store_job] { return zelvora::rt::spawn_blocking(store_job); };
  auto store_waits = [&file_name](const Error& e, std::chrono::milliseconds wait) {
    zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                        "storing " + file_name + ": the database is busy (" + e.full() + "), again in " +
                            std::to_string(wait.count()) + " ms");
  };
  auto inserted = co_await db::retry_busy(std::move(store_once), kInsertRetry, std::move(store_waits));
  // The bytes are in the store now, or not needed: the temporary name goes, here on the blocking
  // pool rather than wherever the task ends.
  auto drop = [&file] { file.discard(); };
  (void)co_await zelvora::rt::spawn_blocking(std::move(drop));
  if (!inserted) {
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
