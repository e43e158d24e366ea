// Finding a photo's file for delivery: its facts (event, PIN, status, content) and the file of the
// kind asked for, opened. What was found is kept in the file cache (file_cache.hpp), so that a
// photo whose facts and file are both there costs neither a statement nor an open(), and no trip
// to the blocking pool.
//
// Who may receive the file is not decided here: the facts carry what the HTTP layer's checks need.
//
// Thread-safety: find_file may be called from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/state.hpp"
#include "server/photos/file_cache.hpp"

namespace zelvora_server::photos {

struct FileLookup {
  bool photo_found = false;
  std::shared_ptr<const FileFacts> facts;  // present when the photo and its event exist
  // Opened when the photo and its event exist and the file could be opened; when it could be opened
  // but its length could not be read, nothing and the error.
  std::shared_ptr<const OpenFile> file;
  std::optional<zelvora::Error> file_error;
};

// The facts of the photo `photo_id` and its file of `kind`, from the cache or, for whatever the
// cache lacks, from the database (two statements on one connection) and the disk. The file is
// opened before anyone's access is decided: a caller sends nothing of it unless its checks pass.
// Whatever the reason (not made yet, removed, unreadable), a file that cannot be opened is simply
// not there. Errors: the statements' (kind Database).
zelvora::rt::Task<zelvora::Result<FileLookup>> find_file(const StatePtr& state, std::string photo_id, FileKind kind);

}  // namespace zelvora_server::photos
