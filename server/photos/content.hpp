// The store of contents: each original is stored once, named by its content hash, and its
// thumbnail and web copy beside it, shared by every photo (of any event) that holds the content.
// A content's files go when the last photo that holds it goes.
//
// A deletion takes the files of the contents it frees out of their names into a trash folder of
// its own, one in each store folder it takes a file from (`originals`, `web`, `thumbs`), named
// ".zv-del-" and a tag that no other deletion in the store has; the file keeps its name there. The
// trash is emptied once the deletion has committed, after its answer and outside every lock; what
// a crash or a stop leaves of it is the store recovery's (recover_store).
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Deletes photo rows and removes the files of every content they held that no photo uses any
// more. One write transaction: `delete_rows` deletes the rows and returns the contents they held
// (read inside the transaction), then each content's remaining users are counted, one search of the
// index on the hash each, so that the write lock is held for what the deleted rows hold, not for
// what the library holds; the original of a content nobody uses is moved into this deletion's
// trash while the transaction holds the write lock. A failed transaction puts it back, so the rows
// and the originals stay together. A count that fails keeps that content's files (another photo
// may use them) and is reported.
//
// Answers once the transaction has committed. The rest runs afterwards in the server's background
// tasks, outside every lock: the copies, which no photo can be served any more, are taken into the
// trash, each content's users asked again after its copies have gone and a copy given back when
// the content was stored again meanwhile; then the trash is unlinked, which costs far more than the
// renames once the files have reached the disk. A stop leaves the unlinks to the next start. The
// unlinks touch only this deletion's own trash: an ingest of the same content meanwhile places its
// original under the stored name again (insert_photo in ingest.hpp), and a later deletion of that
// content moves it into a trash of its own, which it can still put back whatever this one's
// unlinks do. Deletions wait for one another's transactions only. Blocking parts run on the
// blocking pool.
using RowDeleter = std::function<Result<std::vector<Content>>(db::Conn&)>;
zelvora::rt::Task<Status> delete_unused_content_async(StatePtr state, RowDeleter delete_rows);
// Removes a content's files when no photo uses it (nothing is deleted first): what a worker or an
// ingest leaves behind for a photo or an event that went away meanwhile.
zelvora::rt::Task<Status> remove_if_unused(StatePtr state, Content content);
// Deletes one photo (its face rows go with it through the cascading foreign key) and its files
// when no other photo uses its content.
zelvora::rt::Task<Status> delete_photo(StatePtr state, std::string photo_id, Content content);

// What the store recovery found and did.
struct StoreRecovery {
  size_t restored = 0;  // files of photos that are still there, put back under their names
  size_t removed = 0;   // leftovers: temporaries and files of deleted contents
  size_t unused = 0;    // stored files of contents that no photo holds (at start only)
};

// Puts the store in order after an interruption (a crash, or a process that ended while its
// workers wrote or its deletions' trash was still being emptied). In the data folder, the models'
// folder, the originals' folder and its subfolders, and the copies' folders:
//  - a temporary file or folder goes (a folder with everything in it): every one found when
//    `changed_before` is unset (at start, while nothing else writes to the store: the data folder's
//    lock excludes any other server, and the workers, the importer and the listener have not
//    started), else only those whose status changed before that time (the recovery then runs
//    beside the uploads and workers that write their own);
//  - a file in a deletion's trash, and a file that an older server set aside beside its stored
//    name (".zv-del-" and that name), goes back to its name when a photo still holds its content
//    and the name is free (a deletion that did not commit: its rows are still there), else it
//    goes. A deletion of this process whose trash is still being emptied is left alone, and each
//    file is decided while no deletion's transaction runs, so that none of theirs is taken for a
//    leftover;
//  - when `changed_before` is unset, a stored copy of a content that no photo holds goes, and so
//    does such an original whose status changed since `originals_since` (when the server that
//    did not stop took the folder): an ingest places an original before it inserts the row, and a
//    crash in between leaves it. An original that was there before that server ran stays, as do
//    all files when no photo at all is left (a database that lost its rows, not a store of
//    leftovers). An original under another extension than the one its content's photos name goes
//    on the same terms, when the one they name is there beside it.
// Lists each folder once; the stored files are judged against every photo's hash, read once from
// the index on the hash. Fails only when the database cannot be asked. Blocking.
Result<StoreRecovery> recover_store(db::Pool& pool, const Config& config,
                                    std::optional<timespec> changed_before = std::nullopt,
                                    std::optional<timespec> originals_since = std::nullopt);

}  // namespace zelvora_server::photos
