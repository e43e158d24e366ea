// ZIP archives streamed while they are written: the pipe between the writer task and the response
// body (api/zip.hpp makes the response), the writer itself, and the member naming of the two
// download routes.
//
// The archive is never held whole: a background task reads one source file at a time (whole, on
// the blocking pool), writes its member into a bounded in-memory pipe and waits while the pipe is
// full; the response body drains the pipe as the socket accepts data. Members are stored without
// compression, with the CRC and sizes in the local header (no data descriptor), UTF-8 names, zero
// times, and the ZIP64 records only where a classic field cannot hold a value.
//
// Thread-safety: the two ends of a pipe may be used from different threads and tasks; each end by
// one task at a time.
#pragma once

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
  // True once the reading end has been dropped.
  bool reader_gone() const;
  void close();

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
  // (without holding a thread) while the pipe is empty.
  zelvora::rt::Task<zelvora::Result<size_t>> read(std::span<uint8_t> out);

 private:
  std::shared_ptr<PipeState> s_;
};

struct Pipe {
  PipeWriter writer;
  std::shared_ptr<PipeReader> reader;
};
Pipe make_pipe(size_t capacity = kPipeCapacity);

// Writes the archive of `entries` into the pipe, then closes it. Entries whose file cannot be read
// are left out; once the reader is gone, it stops. Never fails.
zelvora::rt::Task<void> zip_writer_task(std::vector<ZipEntry> entries, PipeWriter out);

// Writer tasks and pipes alive in this process (a download whose client left must not keep either).
size_t live_writers();
size_t live_pipes();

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
