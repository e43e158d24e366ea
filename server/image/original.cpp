#include "server/image/original.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvora_server::image {

zelvora::Result<Original> read_original(const std::filesystem::path& path) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f;
  auto io_error = [](int err) { return zelvora::Error::io(std::strerror(err)); };
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return io_error(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return io_error(errno);
  Original out;
  // One byte more than the size, so that the end is seen without growing the buffer.
  out.memory_ = detail::MappedBytes(S_ISREG(st.st_mode) ? size_t(st.st_size) + 1 : size_t(1) << 16);
  // Read to the end rather than trusting the size: the file may still be growing.
  size_t at = 0;
  for (;;) {
    if (at == out.memory_.size()) out.memory_.resize(std::max(out.memory_.size() * 2, size_t(1) << 16));
    const ssize_t n = ::read(f.fd, out.memory_.data() + at, out.memory_.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    at += size_t(n);
  }
  out.size_ = at;
  return out;
}

}  // namespace zelvora_server::image
