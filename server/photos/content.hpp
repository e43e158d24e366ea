// The store of contents: each original is stored once, named by its content hash, and its
// thumbnail and web copy beside it, shared by every photo (of any event) that holds the content.
// A content's files go when the last photo that holds it goes.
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
// more, in one write transaction: `delete_rows` deletes the rows and returns the contents they held
// (read inside the transaction), then each content's remaining users are counted, one search of the
// index on the hash each, so that the write lock is held for what the deleted rows hold, not for
// what the library holds. Files are moved aside while the transaction holds the write lock and
// unlinked only once the COMMIT has succeeded; a failed transaction puts them back, so the rows and
// the files stay together. An ingest of the same content waits for the write lock, then finds its
// original gone and writes it again (insert_photo in ingest.hpp). A count that fails keeps that
// content's files (another photo may use them) and is reported. Deletions run one at a time in the
// process. Blocking.
using RowDeleter = std::function<Result<std::vector<Content>>(db::Conn&)>;
Status delete_unused_content(db::Pool& pool, const Config& config, const RowDeleter& delete_rows);
// The same on the blocking pool.
zelvora::rt::Task<Status> delete_unused_content_async(StatePtr state, RowDeleter delete_rows);
// Removes a content's files when no photo uses it (nothing is deleted first): what a worker or an
// ingest leaves behind for a photo or an event that went away meanwhile.
zelvora::rt::Task<Status> remove_if_unused(StatePtr state, Content content);
// Deletes one photo (its face rows go with it through the cascading foreign key) and its files
// when no other photo uses its content.
zelvora::rt::Task<Status> delete_photo(StatePtr state, std::string photo_id, Content content);

// The name a content's file has while the deletion that removes it commits: fixed, so that a start
// after a crash in between knows what it was.
std::filesystem::path aside_path(const std::filesystem::path& file);

// What the store recovery found and did.
struct StoreRecovery {
  size_t restored = 0;  // files of photos that are still there, put back under their names
  size_t removed = 0;   // leftovers: temporaries and files of deleted contents
  size_t unused = 0;    // stored files of contents that no photo holds (at start only)
};

// Puts the store in order after an interruption (a crash, or a process that ended while its
// workers wrote). In the data folder, the models' folder, the originals' folder and its
// subfolders, and the copies' folders:
//  - a temporary file or folder goes (a folder with everything in it): every one found when
//    `changed_before` is unset (at start, while nothing else writes to the store: the data folder's
//    lock excludes any other server, and the workers, the importer and the listener have not
//    started), else only those whose status changed before that time (the recovery then runs
//    beside the uploads and workers that write their own);
//  - a file moved aside by a deletion that did not finish goes back to its name when a photo still
//    holds its content and the name is free (the deletion did not commit: its rows are still
//    there), else it goes; each is decided while no deletion runs, so that a live deletion's file
//    is never taken for a leftover;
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
