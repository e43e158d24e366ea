#include "server/photos/ingest.hpp"

#include <filesystem>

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

}  // namespace

zelvora::Status check_size(const std::string& file_name, uint64_t size) {
  if (size > kMaxPhotoBytes) return Error::invalid(file_name + " ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด");
  return {};
}

Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id, const std::string& hash,
                             const std::string& file_name, const std::string& ext, std::span<const uint8_t> bytes) {
  auto n = c.exec(kInsertPhoto, {util::new_id(), event_id, hash, file_name, ext, int64_t(bytes.size()), util::now_ms()});
  if (!n || *n == 0) return n;
  // A deletion of the last photo of this content may have removed the original after it was found in
  // place. The deletion holds the write lock from its count until the files are moved aside, so once
  // this insert has run, an original that is missing is one to write again.
  std::error_code ec;
  if (!std::filesystem::exists(config.orig_path(hash, ext), ec)) {
    if (auto s = store_original(config, hash, ext, bytes); !s) return std::move(s).error();
  }
  return n;
}

Task<Result<Ingested>> ingest(StatePtr state, std::string event_id, std::string file_name,
                              std::span<const uint8_t> bytes) {
  if (bytes.empty()) co_return Ingested::Duplicate;
  if (auto s = check_size(file_name, bytes.size()); !s) co_return std::move(s).error();
  auto ext = normalize_ext(file_name);
  if (!ext) co_return Error::invalid("ไฟล์ " + file_name + " ไม่ใช่ประเภทที่รองรับ (รองรับ jpg / jpeg / png / webp)");

  // Hashing a large photo takes a while, so it runs on the blocking pool with the write.
  const Config& config = state->config;
  std::string hash;
  auto store_job = [&]() -> zelvora::Status {
    hash = util::blake3_hex(bytes);
    return store_original(config, hash, *ext, bytes);
  };
  auto stored = co_await zelvora::rt::spawn_blocking(std::move(store_job));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::move(*stored).error();

  auto insert_job = [&](db::Conn& c) { return insert_photo(c, config, event_id, hash, file_name, *ext, bytes); };
  auto inserted = co_await state->pool->run(std::move(insert_job));
  if (!inserted) {
    // The insert fails on the foreign key once the event is gone: nothing of this file stays then.
    std::vector<db::Value> params{event_id};
    auto event = co_await state->pool->query_opt("SELECT 1 FROM events WHERE id = ?1", std::move(params));
    if (event && !event->has_value()) {
      Content stored{hash, *ext};  // named: g++ 12 destroys a temporary inside a co_await twice
      (void)co_await remove_if_unused(state, std::move(stored));
      co_return Error::not_found("event not found");
    }
    co_return std::move(inserted).error();
  }
  if (*inserted == 0) co_return Ingested::Duplicate;
  state->wake.notify_one();
  co_return Ingested::Inserted;
}

}  // namespace zelvora_server::photos
