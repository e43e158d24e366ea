#include "server/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "server/util/ids.hpp"

namespace zelvora_server::util {

namespace fs = std::filesystem;
using zelvora::Error;

namespace {

Error io_error(int err) { return Error::io(std::strerror(err)); }

// Closes on every path out; close errors on the success path are checked by the caller.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

zelvora::Result<std::vector<uint8_t>> read_file(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return io_error(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return io_error(errno);
  std::vector<uint8_t> out;
  // One byte more than the size, so that the end is seen without growing the buffer.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.resize(size_t(st.st_size) + 1);
  // Read to the end rather than trusting the size: the file may still be growing.
  size_t at = 0;
  for (;;) {
    if (at == out.size()) out.resize(std::max(out.size() * 2, size_t(1) << 16));
    ssize_t n = ::read(f.fd, out.data() + at, out.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    at += size_t(n);
  }
  out.resize(at);
  return out;
}

zelvora::Status write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  // A random part keeps concurrent writers of the same destination off each other's temporary.
  const fs::path tmp = path.parent_path() / (std::string(kTempPrefix) + util::random_suffix(12));
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f.fd < 0) return io_error(errno);

  auto fail = [&](int err) -> zelvora::Status {
    ::unlink(tmp.c_str());
    return io_error(err);
  };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= size_t(n);
  }
  // Flushed before the rename: after a crash of the machine the final name must not point at a
  // file whose blocks never reached the disk.
  if (::fsync(f.fd) != 0) return fail(errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

zelvora::Result<bool> write_file_if_absent(const fs::path& path, std::span<const uint8_t> bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::io(ec.message());
  if (auto w = write_file_atomic(path, bytes); !w) return std::move(w).error();
  return true;
}

}  // namespace zelvora_server::util
