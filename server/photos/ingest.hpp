// One way in: the folder importer and the upload hand every photo file to `ingest`, so that both
// take the same files, store them the same way and refuse the others with the same words.
//
// Thread-safety: any number of ingests may run at once, also of the same content into the same
// event: the unique index on (event, content hash) lets one of them insert and makes the others
// duplicates, and the content's lock keeps their placings and removals apart.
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
//  5. under the content's lock (content.hpp), on the blocking pool: the original put in place from
//     `file` (already hashed), then the `queued`/`queued` row: Duplicate when the event already
//     holds the content, else Inserted and one processing worker woken. An original placed for a
//     row that did not come (a duplicate, a failed insert) is unlinked again before the lock is
//     let go of, unless a photo names it: a file of no photo is never left, whatever the outcome.
//     The original is in place before its row: a worker that finds the row finds the file.
// An insert that meets a busy database is tried again after a short wait, and one still busy then
// fails with kind Busy. An event deleted meanwhile fails the insert: NotFound "event not found". Io
// and Database errors as they come. The file's temporary bytes are gone when the task ends,
// whatever its outcome.
zelvora::rt::Task<Result<Ingested>> ingest(StatePtr state, std::string event_id, std::string file_name,
                                           Incoming file);

// Steps 1 to 4 alone, on a file's name and size: Duplicate for an empty file, the refusals, or
// nothing for a file to store. For a file whose bytes need not be kept to learn that.
Result<std::optional<Ingested>> screen(const std::string& file_name, uint64_t size);

// The size rule of step 2 alone, for a file not read yet (the importer does not load a file over
// the limit).
zelvora::Status check_size(const std::string& file_name, uint64_t size);

// Step 5 once (blocking): 1 for a new row, 0 for a duplicate.
Result<int64_t> store_photo(db::Pool& pool, const Config& config, const std::string& event_id,
                            const std::string& file_name, const std::string& ext, Incoming& file);

}  // namespace zelvora_server::photos
