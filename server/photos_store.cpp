// The photo insert and the original store shared by the folder importer and the upload.
#include "server/photos.hpp"
#include "server/storage/files.hpp"
#include "server/util.hpp"

#include <filesystem>

namespace zelvora_server::photos {

const char* const INSERT_PHOTO_SQL =
    "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, face_status, created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,'queued','queued',?7) ON CONFLICT(event_id, orig_hash) DO NOTHING";

zelvora::Status store_original(const Config& config, std::string_view hash, std::string_view ext,
                               std::span<const uint8_t> bytes) {
  // The store is content-addressed: a file already under this name holds these very bytes (it was
  // renamed into place whole), so it is never written again.
  auto r = storage::write_file_if_absent(config.orig_path(hash, ext), bytes);
  if (!r) return std::move(r).error();
  return {};
}

zelvora::Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id,
                                      const std::string& hash, const std::string& file_name, const std::string& ext,
                                      std::span<const uint8_t> bytes) {
  auto n = c.exec(INSERT_PHOTO_SQL,
                  {util::new_id(), event_id, hash, file_name, ext, int64_t(bytes.size()), util::now_ms()});
  if (!n || *n == 0) return n;
  std::error_code ec;
  if (!std::filesystem::exists(config.orig_path(hash, ext), ec)) {
    if (auto s = store_original(config, hash, ext, bytes); !s) return std::move(s).error();
  }
  return n;
}

}  // namespace zelvora_server::photos
