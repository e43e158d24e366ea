// photos/ owns a photo's life: the records (this header), the one writer of its status
// (status.hpp), storing new photos by content (ingest.hpp, incoming.hpp), their files (content.hpp)
// and the open files of delivery (file_cache.hpp).
//
// Photo records as the API reads and shows them, and the rules a photo file's name must meet.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.hpp"

namespace zelvora_server::photos {

using zelvora::Result;

// The stored extension of an accepted photo file, judged by the text after the last "." of its
// name (the whole name when there is none), lowercased: "jpg" (for jpg and jpeg), "png" or "webp";
// nothing for any other file.
std::optional<std::string> normalize_ext(std::string_view file_name);

// Why a photo's file name cannot be kept as it is, or nothing. The name is stored, shown and
// written into ZIP archives as text, so it must be valid UTF-8 without NUL, and no longer than the
// photographers' systems take for one name (Windows and macOS: 255 characters, counted as Unicode
// characters, not bytes: a Thai name of 94 characters is 274 bytes), so that the archive's members
// can be unpacked there. The importer takes only files whose names pass, and the upload refuses the
// others.
enum class NameFault { Nul, NotUtf8, TooLong };
inline constexpr size_t kMaxFileNameChars = 255;
std::optional<NameFault> file_name_fault(std::string_view file_name);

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

}  // namespace zelvora_server::photos
