// The photo insert and the original store shared by the folder importer and the upload.
#include "server/photos.hpp"
#include "server/storage/files.hpp"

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

}  // namespace zelvora_server::photos
