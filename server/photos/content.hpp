// The store of contents. One rule, kept by everything that writes to it:
//
//   Every file in the store is named by a photo, or is on its way out because a committed
//   deletion asked for it. No original is ever unlinked except for such a deletion. What cannot
//   be judged is set aside where the photographer can see it, never unlinked.
//
// A photo names its original, `originals/<2>/<hash>.<ext>` (its content hash and its extension),
// and its content's copies, `web/<hash>.jpg` and `thumbs/<hash>.jpg`, which every photo of that
// content shares, whatever its event and its extension.
//
// How the rule is kept:
//  - A content lock (lock_content) is held wherever a name of a content is given or taken: by an
//    ingest from placing the original until its row is in (and, when no row came of it, until the
//    file it placed is gone again: ingest.hpp), by the removal of a freed content from the look at
//    who names its files until they are unlinked, and by a worker removing the copies it wrote for
//    a photo deleted meanwhile. A file is unlinked only when, under the lock, no photo names it,
//    and no photo that names it can be inserted before it is gone.
//  - A deletion notes the contents its photos held in the table `store_removals`, in the same
//    transaction that deletes the rows: a rollback leaves nothing to put back, and a committed
//    deletion's list outlives a stop or a crash. The list is worked off after each deletion and at
//    every start (remove_freed): a line's files go when no photo names them, and the line goes once
//    they are gone. Unlinking needs no free space, so a deletion frees its space on a full disk.
//  - After a crash, the start judges every stored file (recovery.hpp).
//
// Thread-safety: everything here may be called from any thread; the blocking functions must run
// on the blocking pool. The content lock is taken before a database connection, never while one
// is held.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/core/state.hpp"
#include "server/db/pool.hpp"
#include "server/core/config.hpp"

namespace zelvora_server::photos {

using zelvora::Result;
using zelvora::Status;

// A stored content: the hash that names an original and its copies, and the original's extension.
struct Content {
  std::string hash;
  std::string ext;
};

// The content lock of `hash` (one of a fixed set of locks, shared by hashes that share their first
// characters). Blocking.
std::unique_lock<std::mutex> lock_content(std::string_view hash);

// Part of a deletion's transaction, before it deletes the rows: notes the contents of the photos
// that go (every photo of an event, or one photo) for removal. Blocking.
Status note_event_removals(db::Conn& c, const std::string& event_id);
Status note_photo_removals(db::Conn& c, const std::string& photo_id);

// Runs a deletion: `delete_rows` in one write transaction, which must note what it frees (above)
// before it deletes the rows. Answers once it has committed; the files are then unlinked in the
// server's background work (remove_freed). Waits for other deletions' transactions only.
using RowDeleter = std::function<Status(db::Conn&)>;
zelvora::rt::Task<Status> delete_with_files(StatePtr state, RowDeleter delete_rows);

// Deletes one photo (its face rows go with it through the cascading foreign key) and frees its
// files unless another photo names them.
zelvora::rt::Task<Status> delete_photo(StatePtr state, std::string photo_id);

// Starts working off the list of freed contents in the server's background work, unless that is
// running already (it then goes round once more). A stop leaves the rest to the next start.
void remove_freed(const StatePtr& state);

// What working off the list did.
struct Removed {
  size_t lines = 0;  // lines settled and deleted
  size_t files = 0;  // files unlinked
  size_t kept = 0;   // lines kept for later: a file that could not be unlinked
};
// Works off the list once, to its end as it stood when the call began, a part at a time, until
// `stop()` says so between parts. Fails only when the database cannot be asked. Blocking.
Result<Removed> remove_freed_now(db::Pool& pool, const Config& config, const std::function<bool()>& stop = {});

// A worker's copies of a photo that was deleted while it made them: they go unless a photo holds
// the content. Blocking.
Status remove_unheld_copies(db::Pool& pool, const Config& config, const std::string& hash);

}  // namespace zelvora_server::photos
