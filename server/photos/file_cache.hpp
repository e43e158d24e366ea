// What the delivery of a photo's files needs to know, kept in memory: the photo's facts (event,
// status, content hash, extension, the event's PIN) and the files recently sent, kept open. A guest
// paging through a gallery asks for dozens of thumbnails a second; with both in memory such a
// request costs neither a database statement nor an open(), and no trip to the blocking pool.
//
// Never stale. Every change that could alter an answer drops what it touches, after it has been
// committed: a photo's status change drops that photo (and the open files of its content); a
// deletion of photos or events, and any edit of an event, drop everything. An entry read from the
// database before a drop is not kept afterwards (keep_* take the epoch read before the lookup), so a
// request that raced a change cannot put the old facts back. A photo that is not in the cache is
// simply read from the database again.
//
// Open files: a content's copies are made the same way every time, so a copy written again while
// its old descriptor is cached holds the same bytes; a content whose files are removed is dropped
// with the deletion.
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/util/files.hpp"

namespace zelvora_server::photos {

struct FileFacts {
  std::string event_id;
  std::string event_pin;  // empty: the gallery has no PIN
  std::string status;
  std::string hash;
  std::string ext;
};

// A file kept open for delivery, with its length when it was opened.
struct OpenFile {
  util::Fd fd;
  uint64_t length = 0;
};

// The three files of a content.
enum class FileKind { Thumb = 0, Web = 1, Original = 2 };

class FileCache {
 public:
  // Read before a database lookup whose result is to be kept.
  uint64_t epoch() const;

  std::shared_ptr<const FileFacts> facts(const std::string& photo_id) const;
  // Keeps the facts unless something was dropped since `epoch`.
  void keep_facts(const std::string& photo_id, FileFacts facts, uint64_t epoch);

  std::shared_ptr<const OpenFile> file(const std::string& hash, FileKind kind) const;
  void keep_file(const std::string& hash, FileKind kind, std::shared_ptr<const OpenFile> file, uint64_t epoch);

  // The photo's facts and the open files of its content.
  void drop_photo(const std::string& photo_id);
  void drop_all();

  FileCache();
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

 private:
  struct Shards;
  std::unique_ptr<Shards> shards_;
};

// The process's one cache: photo ids and content hashes do not repeat between data folders.
FileCache& file_cache();

}  // namespace zelvora_server::photos
