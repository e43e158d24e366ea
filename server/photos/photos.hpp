// photos/ owns a photo's life: the records, their lookups and the administrator's pages of them
// (this header), the one writer of its status (status.hpp), storing new photos by content
// (ingest.hpp, incoming.hpp), their files (content.hpp), and the delivery of a photo's files
// (delivery.hpp) with the facts and open files it keeps (file_cache.hpp).
//
// Photo records as the API reads and shows them, their lookups, and the rules a photo file's name
// must meet.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/state.hpp"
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

// The photo `id`, or nothing when there is none. Blocking: on the connection given.
Result<std::optional<PhotoRow>> find_photo(db::Conn& c, const std::string& id);
// The photo `id`, or an error of kind NotFound ("photo not found").
zelvora::rt::Task<Result<PhotoRow>> load_photo(const StatePtr& state, std::string id);

// One page of an event's photos and the number of them all.
struct PhotoPage {
  int64_t total = 0;
  std::vector<PhotoRow> items;
};

inline constexpr int64_t kDefaultListLimit = 300;
inline constexpr int64_t kMaxListLimit = 500;
// The administrator's page of an event's photos at `offset` (below 0: 0), newest first and, at the
// same time, by descending id; `limit` photos at most, clamped to 1..kMaxListLimit,
// kDefaultListLimit when not given. With a status of "ready", "processing", "queued" or "failed",
// only the photos in it (any other status text filters nothing). The count and the page are two
// statements without a transaction: under concurrent imports the count may be off by the photos
// inserted in between, which a paging client tolerates.
zelvora::rt::Task<Result<PhotoPage>> list_page(const StatePtr& state, std::string event_id,
                                               std::optional<int64_t> limit, std::optional<int64_t> offset,
                                               std::optional<std::string> status);

// Content type of a stored original by its extension.
std::string content_type_for_ext(std::string_view ext);

}  // namespace zelvora_server::photos
