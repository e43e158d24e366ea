// A photo file on its way into the originals store, never held whole in memory: its bytes are
// hashed as they pass and the stored original is made from a file, so a 20 MB photo costs a
// buffer of a megabyte, not 20 MB of heap.
//
// Two kinds:
//  - received (upload): a temporary file in the originals folder, written and hashed piece by piece
//    as the bytes arrive; placing it links that file under the content's name.
//  - found (importer): a file of an import folder, hashed where it lies; placing it copies it into a
//    temporary file in the originals folder first, and only when the store lacks the content, so a
//    rescan of a folder already imported writes nothing (and, with the hash it remembers, reads
//    nothing either: `known`).
// Either kind keeps its bytes until it is dropped, so that an ingest tried again can place the
// original again (ingest.hpp).
// Every stored original is flushed to the device before it gets its name.
//
// On a file system without hard links (FAT and exFAT disks, some network shares) the placing
// falls back to a rename: of a copy of a received file, of the temporary copy of a found one. The
// rename does not replace a file already there, as the link would not, and a partial file never
// carries an original's name.
//
// Everything but the accessors blocks: run it on the blocking pool. One owner at a time. Dropping
// it removes its temporary file; discard() does that at a chosen moment (on the blocking pool).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/core/config.hpp"
#include "server/util/crypto.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::photos {

using zelvora::Result;
using zelvora::Status;

class Incoming {
 public:
  // A new, empty received file in the originals folder. Errors are kind Io.
  static Result<Incoming> receive(const Config& config);
  // Received files: writes the bytes after those already written, and hashes them.
  Status append(std::span<const uint8_t> bytes);
  // Received files: flushes the bytes to the device; nothing can be appended afterwards.
  Status finish();

  // A found file, read to its end and hashed; `fd` is open for reading at offset 0. More than
  // `limit` bytes: kind TooLarge. The file's size and times are remembered so that a change before
  // it is copied into the store is noticed.
  static Result<Incoming> found(util::Fd fd, uint64_t limit);
  // A found file that was hashed before and looks the same now (`st`, its fstat: size, change
  // times): not read again. It is a found file in every other respect.
  static Incoming known(util::Fd fd, const struct stat& st, std::string hash);
  // Whether the found file still looks as it did when it was hashed (size, change times).
  bool unchanged() const;

  uint64_t size() const { return size_; }
  const std::string& hash() const { return hash_; }

  // Puts the bytes under `config.orig_path(hash(), ext)` unless a file is already there (the
  // store is content-addressed: a file there holds these very bytes), creating the folder; true
  // when it gave the name, false when a file had it. A found file that changed since it was hashed
  // is not stored: kind Io. Other errors are kind Io with the system's text. May be called again;
  // the bytes stay with this object. Only under the content's lock (content.hpp).
  Result<bool> place(const Config& config, std::string_view ext);

  // Removes the temporary file now (a received file's bytes are then gone).
  void discard();

  // Found files: the source as it was when hashed.
  const struct stat& look() const { return look_; }

  Incoming(Incoming&& o) noexcept { *this = std::move(o); }
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming() { discard(); }

 private:
  Incoming() = default;

  util::Fd fd_;                 // received: the temporary file (until finish); found: the source
  std::filesystem::path temp_;  // received: the temporary file's path; empty once discarded
  bool received_ = false;
  util::Blake3 hasher_;
  std::string hash_;  // known once finished (received) or read (found)
  uint64_t size_ = 0;
  struct stat look_ {};  // found: the source as it was hashed
};

}  // namespace zelvora_server::photos
