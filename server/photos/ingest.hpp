// One way in: the folder importer and the upload hand every photo file to `ingest`, so that both
// take the same files, store them the same way and refuse the others with the same words.
//
// Thread-safety: any number of ingests may run at once, also of the same content into the same
// event: the unique index on (event, content hash) lets one of them insert and makes the others
// duplicates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/core/state.hpp"
#include "server/db/pool.hpp"
#include "server/photos/incoming.hpp"

namespace zelvora_server::photos {

using zelvora::Result;

// The largest photo file accepted (400 MiB).
inline constexpr uint64_t kMaxPhotoBytes = 419430400;

enum class Ingested { Inserted, Duplicate };

// Takes one photo file into an event:
//  1. empty content: Duplicate, nothing stored;
//  2. over kMaxPhotoBytes: Invalid "<name> ใหญ่เกิน 400MB — …" (check_size);
//  3. a name without a photo extension: Invalid "ไฟล์ <name> ไม่ใช่ประเภทที่รองรับ …";
//  4. a name longer than kMaxFileNameChars characters (photos.hpp): Invalid "ชื่อไฟล์ยาวเกิน 255
//     ตัวอักษร — …" (the name must be text, without NUL: callers take no other);
//  5. the original put in place from `file` (already hashed), on the blocking pool;
//  6. the `queued`/`queued` row (insert_photo): Duplicate when the event already holds the content,
//     else Inserted and one processing worker woken.
// An insert that meets a busy database is tried again after a short wait, and one still busy then
// fails with kind Busy. An insert that fails for good leaves nothing of the file: the original
// just stored is removed again unless another photo uses it. An event deleted meanwhile fails the
// insert: NotFound "event not found". Io and Database errors as they come.
// The file's temporary bytes are gone when the task ends, whatever its outcome.
zelvora::rt::Task<Result<Ingested>> ingest(StatePtr state, std::string event_id, std::string file_name,
                                           Incoming file);

// Steps 1 to 4 alone, on a file's name and size: Duplicate for an empty file, the refusals, or
// nothing for a file to store. For a file whose bytes need not be kept to learn that.
Result<std::optional<Ingested>> screen(const std::string& file_name, uint64_t size);

// The size rule of step 2 alone, for a file not read yet (the importer does not load a file over
// the limit).
zelvora::Status check_size(const std::string& file_name, uint64_t size);

// Step 6 on a connection: the insert, then the original placed again from `file` when a deletion
// of the last photo of this content removed it after it was placed; 1 for a new row, 0 for a
// duplicate. Blocking.
Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id,
                             const std::string& file_name, const std::string& ext, Incoming& file);

}  // namespace zelvora_server::photos
