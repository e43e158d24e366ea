// Photo records, files and their HTTP routes.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/state.hpp"
#include "server/db/pool.hpp"
#include "server/http/message.hpp"

namespace zelvora_server::photos {

using zelvora::Result;

// The stored extension of an accepted photo file, judged by the text after the last "." of its
// name (the whole name when there is none), lowercased: "jpg" (for jpg and jpeg), "png" or "webp";
// nothing for any other file.
std::optional<std::string> normalize_ext(std::string_view file_name);

// Why a photo's file name cannot be kept as it is, or nothing. The name is stored, shown and
// written into ZIP archives as text, so it must be valid UTF-8 without NUL, and no longer than a
// file system takes for one name (255 bytes), so that the archive's members can be unpacked. The
// importer takes only files whose names pass, and the upload refuses the others.
enum class NameFault { Nul, NotUtf8, TooLong };
inline constexpr size_t kMaxFileNameBytes = 255;
std::optional<NameFault> file_name_fault(std::string_view file_name);

// The largest photo file accepted by the importer and the upload (400 MiB).
inline constexpr uint64_t kMaxPhotoBytes = 419430400;

// The twelve columns every photo row is read with, in this order.
extern const char* const PHOTO_COLS;

struct PhotoRow {
  std::string id;
  std::string filename;
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<int64_t> taken_at;
  std::string status;
  std::string face_status;
  int64_t created_at = 0;
  std::string event_id;
  std::string orig_hash;
  std::string ext;

  static Result<PhotoRow> from_row(const db::Row& row);
  // The photo JSON: nine members in ascending key order, taken_at left out when unknown.
  nlohmann::json to_json() const;
};

// Content type of a stored original by its extension.
std::string content_type_for_ext(std::string_view ext);

// The insert shared by the importer and the upload (parameters ?1..?7: id, event id, hash, file
// name, ext, bytes, created_at). Inserts nothing when the event already has this content.
extern const char* const INSERT_PHOTO_SQL;

// Stores an original in the content-addressed store unless a file is already there: writes a
// temporary file in the same folder, flushes it and renames it into place, so no reader ever sees
// a partial original. Blocking; run it on the blocking pool. Errors are kind Io.
zelvora::Status store_original(const Config& config, std::string_view hash, std::string_view ext,
                               std::span<const uint8_t> bytes);

// Inserts a photo row for content already stored by store_original (INSERT_PHOTO_SQL); returns 1
// for a new row, 0 when the event already has this content. A deletion of the last photo of this
// content may have removed the original after store_original found it in place; the deletion's
// transaction ends before this insert can run, so a missing original is seen here and written
// again. Blocking, on a pooled connection.
zelvora::Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id,
                                      const std::string& hash, const std::string& file_name, const std::string& ext,
                                      std::span<const uint8_t> bytes);

// A stored content: the hash that names an original and its copies, and the original's extension.
struct Content {
  std::string hash;
  std::string ext;
};

// Deletes photo rows and removes the files of every content they held that no photo uses any
// more, in one write transaction: `delete_rows` deletes the rows and returns the contents they held
// (read inside the transaction), then each content's remaining users are counted. Files are moved
// aside while the transaction holds the write lock and unlinked only once the COMMIT has succeeded;
// a failed transaction puts them back, so the rows and the files stay together. An ingest of the
// same content waits for the write lock, then finds its original gone and writes it again
// (insert_photo). A count that fails keeps that content's files (another photo may use them) and
// is reported. Blocking.
using RowDeleter = std::function<Result<std::vector<Content>>(db::Conn&)>;
zelvora::Status delete_unused_content(db::Pool& pool, const Config& config, const RowDeleter& delete_rows);
// The same on the blocking pool.
zelvora::rt::Task<zelvora::Status> delete_unused_content_async(StatePtr state, RowDeleter delete_rows);

}  // namespace zelvora_server::photos
