// ZIP archives streamed while they are written: the pipe between the writer task and the response
// body (api/zip.hpp makes the response), the writer itself, and the members of the two archives
// (the administrator's of an event, a guest's of chosen photos): which photos they hold, read from
// the database (entries.cpp), and how their members are named.
//
// Neither the archive nor a member is ever held whole: a background task takes one source file at a
// time, first reads it through for the CRC and size that its local header carries, then reads it
// again piece by piece straight into a bounded in-memory pipe, each piece once the pipe has room;
// the response body drains the pipe as the socket accepts data. A client that stops reading holds
// the pipe's bytes, whatever the size of the files, and no descriptor of a file. A member whose
// file no longer reads as it did on the first pass (changed, cut short, removed) fails the archive
// (the connection is cut) before its last piece goes out. Members are stored without compression,
// with the CRC and sizes in the local header (no data descriptor), UTF-8 names, zero times, and the
// ZIP64 records only where a classic field cannot hold a value.
//
// Thread-safety: the two ends of a pipe may be used from different threads and tasks; each end by
// one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "common/runtime/runtime.hpp"
#include "server/core/config.hpp"
#include "server/core/state.hpp"

namespace zelvora_server::zip {

// One member of an archive: the whole content of `path`, stored under `name`.
struct ZipEntry {
  std::string name;
  std::filesystem::path path;
};

inline constexpr size_t kPipeCapacity = 65536;

struct PipeState;

// The writing end. Destroying it (or close()) ends the stream: the reader gets the rest of the
// buffered bytes, then the end.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) = delete;
  ~PipeWriter();

  // Copies all of `data` into the pipe, waiting (without holding a thread) while it is full.
  // False once the reading end is gone: nothing more will ever be read.
  zelvora::rt::Task<bool> write(std::span<const uint8_t> data);
  // The pipe's free room (two pieces where the ring wraps), for a writer that fills it in place (a
  // file read straight into the pipe); commit(n) then hands the first n bytes of it to the reader,
  // and is false once the reader is gone. Nothing else may write in between.
  std::array<std::span<uint8_t>, 2> room();
  bool commit(size_t n);
  // Whether `n` bytes would go in without waiting (also true once the reader is gone).
  bool has_room(size_t n) const;
  // Waits (without holding a thread) until the reader has drained the pipe to half its capacity;
  // false once the reader is gone.
  zelvora::rt::Task<bool> wait_for_room();
  // True once the reading end has been dropped.
  bool reader_gone() const;
  void close();
  // Ends the stream as a failure: the reader's next read fails instead of giving what is buffered
  // or the end, so that the response is cut rather than completed.
  void abort();

 private:
  std::shared_ptr<PipeState> s_;
};

// The reading end, drained by the response body. Destroying it makes every later write fail.
class PipeReader final {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();
  // Fills `out` with what the writer has put in and returns the count, 0 at the end, waiting
  // (without holding a thread) while the pipe is empty; fails once the writer has aborted.
  zelvora::rt::Task<zelvora::Result<size_t>> read(std::span<uint8_t> out);

 private:
  std::shared_ptr<PipeState> s_;
};

struct Pipe {
  PipeWriter writer;
  std::shared_ptr<PipeReader> reader;
};
Pipe make_pipe(size_t capacity = kPipeCapacity);

// Writes the archive of `entries` into the pipe, then closes it. Entries whose file cannot be opened
// and read are left out; once the reader is gone, it stops; a file that changes while its member is
// sent aborts the pipe. Reports nothing.
zelvora::rt::Task<void> zip_writer_task(std::vector<ZipEntry> entries, PipeWriter out);

// Writer tasks and pipes alive in this process (a download whose client left must not keep either).
size_t live_writers();
size_t live_pipes();

// The administrator's archive of an event: the originals of its ready photos, oldest first, named
// by event_zip_entries.
zelvora::rt::Task<zelvora::Result<std::vector<ZipEntry>>> event_entries(const StatePtr& state, std::string event_id);

inline constexpr size_t kMaxChosenPhotos = 200;
// A guest's archive of chosen photos: the web copies of those of `photo_ids` that are ready photos
// of the event, in the order given, a photo chosen twice once at its first place, named by
// guest_member_name. Refused with kind Invalid ("photo_ids must contain 1–200 ids") for no id or
// more than kMaxChosenPhotos (counted as sent), and with kind NotFound ("no valid photos to
// download") when none is such a photo.
zelvora::rt::Task<zelvora::Result<std::vector<ZipEntry>>> chosen_entries(const StatePtr& state, std::string event_id,
                                                                         std::vector<std::string> photo_ids);

// One photo row of the administrator's archive.
struct OriginalRow {
  std::string filename;
  std::string orig_hash;
  std::string ext;
};
// Members of the administrator's archive: the originals under their file names, "/" and "\"
// replaced by "_", a repeated name made unique with the first 8 characters of the content hash.
std::vector<ZipEntry> event_zip_entries(const Config& config, const std::vector<OriginalRow>& rows);

// The member name of a web copy in a guest's archive; `used` collects the names given so far.
std::string guest_member_name(std::string_view filename, std::string_view orig_hash,
                              std::unordered_set<std::string>& used);

// The ASCII letters, digits and "-" of the text, in order.
std::string safe_filename(std::string_view text);

}  // namespace zelvora_server::zip
