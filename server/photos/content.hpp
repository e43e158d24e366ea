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

// The files a crash (or a process that ended while its workers wrote) left in the store: in the
// data folder, the originals' folder and its subfolders, and the copies' folders. A file moved
// aside by a deletion that did not commit goes back to its name when a photo still holds its
// content (the rollback kept the row), else it goes; the recovery handles such a file only while no
// deletion runs, so it never takes a live deletion's file for a leftover. A temporary file goes:
// every one found when `changed_before` is unset (at start, while nothing else writes to the store:
// the data folder's lock excludes any other server), else only those whose status changed before
// that time (the recovery then runs beside the uploads and workers that write their own). Lists
// the folders once, looking only at hidden names. Fails only when the database cannot be asked.
// Blocking.
struct StoreRecovery {
  size_t restored = 0;
  size_t removed = 0;
};
Result<StoreRecovery> recover_store(db::Pool& pool, const Config& config,
                                    std::optional<timespec> changed_before = std::nullopt);

}  // namespace zelvora_server::photos
