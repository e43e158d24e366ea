#include "server/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "server/util/ids.hpp"

namespace zelvora_server::util {

namespace fs = std::filesystem;
using zelvora::Error;

namespace {

Error io_error(int err) { return Error::io(std::strerror(err)); }

}  // namespace

Fd Fd::open(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

zelvora::Status Fd::close() {
  // The descriptor is gone after close whatever it answers; EINTR must not be retried on Linux.
  if (::close(std::exchange(fd_, -1)) != 0) return io_error(errno);
  return {};
}

zelvora::Result<std::vector<uint8_t>> read_all(const Fd& fd, uint64_t size_hint, uint64_t limit) {
  // Room for one byte more than expected (and than the limit), so that the end, or a file over
  // the limit, is seen without growing the buffer; the end is read rather than trusted to the size,
  // as the file may still be growing.
  const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::vector<uint8_t> out(size_t(std::min(size_hint + 1, cap)));
  size_t at = 0;
  for (;;) {
    if (at == out.size()) {
      if (out.size() >= cap) break;
      out.resize(size_t(std::min<uint64_t>(cap, std::max(out.size() * 2, size_t(1) << 16))));
    }
    ssize_t n = ::read(fd.get(), out.data() + at, out.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    at += size_t(n);
  }
  if (at > limit) return Error::too_large("more than " + std::to_string(limit) + " bytes");
  out.resize(at);
  return out;
}

zelvora::Result<std::vector<uint8_t>> read_file(const fs::path& path) {
  Fd f = Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return io_error(errno);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return io_error(errno);
  return read_all(f, S_ISREG(st.st_mode) && st.st_size > 0 ? uint64_t(st.st_size) : 0);
}

zelvora::Status write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  // A random part keeps concurrent writers of the same destination off each other's temporary.
  const fs::path tmp = path.parent_path() / (std::string(kTempPrefix) + random_suffix(12));
  Fd f = Fd::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0600);
  if (!f) return io_error(errno);

  auto fail = [&](int err) -> zelvora::Status {
    ::unlink(tmp.c_str());
    return io_error(err);
  };
  // Created owner-only, then given its mode: the umask may have narrowed it, and a private file
  // is never open to others in between.
  if (::fchmod(f.get(), mode) != 0) return fail(errno);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= size_t(n);
  }
  // Flushed before the rename: after a crash of the machine the final name must not point at a
  // file whose blocks never reached the disk.
  if (::fsync(f.get()) != 0) return fail(errno);
  if (auto c = f.close(); !c) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

zelvora::Status write_file_atomic(const fs::path& path, std::string_view text, mode_t mode) {
  return write_file_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace zelvora_server::util
