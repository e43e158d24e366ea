// Files: the one owner of a file descriptor, whole-file reads, and whole-file writes that readers
// never see half done.
//
// Writes: the bytes go to a fresh temporary file in the destination's own folder (so the final
// rename stays on one file system), which gets exactly the mode asked for, is flushed to the device
// and is then renamed onto the final name. A reader finds either no file, the old file or the
// complete new one; a crash at any point leaves at most a stray temporary file (a hidden name
// starting ".zv-tmp-"), never a truncated file under the final name, and a private file is never
// readable by others, not even for a moment. Errors are of kind Io and carry the system's text,
// without context.
//
// Blocking: call all of these on the blocking pool. Safe to call from several threads at once, also
// for the same destination (each call has its own temporary file; the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::util {

// Owns a file descriptor and closes it when dropped. Move-only; empty when default-made or when
// an open failed (errno then tells why).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // ::open, tried again when a signal interrupts it.
  static Fd open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over (to a directory stream, say) without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and tells whether that worked: the last error of a write may show only here.
  zelvora::Status close();

 private:
  void reset();
  int fd_ = -1;
};

// Reads from `fd` to its end, `size_hint` bytes expected. Fails with kind TooLarge once more than
// `limit` bytes come.
zelvora::Result<std::vector<uint8_t>> read_all(const Fd& fd, uint64_t size_hint, uint64_t limit = UINT64_MAX);

// Reads a whole file into memory.
zelvora::Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` with exactly `mode`, replacing any file there. The parent folder must
// exist.
zelvora::Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                  mode_t mode = 0644);
zelvora::Status write_file_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

// The prefix of the temporary names, so that tidying tools and tests can tell them apart.
inline constexpr const char* kTempPrefix = ".zv-tmp-";

}  // namespace zelvora_server::util
