#include "server/photos/incoming.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace fs = std::filesystem;
using zelvora::Error;

namespace {

// What one read of a found file takes: large enough that the system calls do not count, small
// enough to stay out of the way of the photos being decoded meanwhile.
constexpr size_t kReadPiece = 1 << 20;

Error io_error(int err) { return Error::io(std::strerror(err)); }

fs::path new_temp_path(const Config& config) {
  return config.data_dir / "originals" / (std::string(util::kTempPrefix) + util::random_suffix(12));
}

Status write_all(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    p += n;
    left -= size_t(n);
  }
  return {};
}

// Copies `size` bytes from the start of `from` to `to`, inside the kernel where it can (no bytes
// pass through this process), else through a buffer. Fewer bytes than expected (the file shrank):
// kind Io.
Status copy_file(int from, int to, uint64_t size) {
  loff_t in = 0;
  bool in_kernel = true;
  while (uint64_t(in) < size) {
    const size_t want = size_t(std::min<uint64_t>(size - uint64_t(in), 1u << 30));
    if (in_kernel) {
      ssize_t n = ::copy_file_range(from, &in, to, nullptr, want, 0);
      if (n > 0) continue;
      if (n == 0) return Error::io("the file got shorter while it was stored");
      if (errno == EINTR) continue;
      // Older kernels and some file systems cannot copy between these two files.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return io_error(errno);
      in_kernel = false;
      if (::lseek(to, in, SEEK_SET) < 0) return io_error(errno);
    }
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReadPiece);
    while (uint64_t(in) < size) {
      ssize_t n = ::pread(from, buf.get(), size_t(std::min<uint64_t>(size - uint64_t(in), kReadPiece)), in);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (n == 0) return Error::io("the file got shorter while it was stored");
      if (auto w = write_all(to, {buf.get(), size_t(n)}); !w) return w;
      in += n;
    }
  }
  return {};
}

// Writes the first `size` bytes of `from` to a new file `to` (readable by all, as the originals
// are) and flushes it to the disk; on any failure `to` is removed again.
Status write_flushed_copy(int from, uint64_t size, const fs::path& to) {
  util::Fd out = util::Fd::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!out) return io_error(errno);
  auto fail = [&](Error e) -> Status {
    ::unlink(to.c_str());
    return e;
  };
  if (::fchmod(out.get(), 0644) != 0) return fail(io_error(errno));
  if (auto c = copy_file(from, out.get(), size); !c) return fail(std::move(c).error());
  if (::fsync(out.get()) != 0) return fail(io_error(errno));
  if (auto c = out.close(); !c) return fail(std::move(c).error());
  return {};
}

bool file_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Whether link() failed because the file system has no hard links at all (FAT and exFAT disks,
// some network shares and FUSE file systems) rather than because of this one file.
bool links_unsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK;
}

// Gives `from` the name `to` unless a file has that name already: true when it was renamed, false
// when `to` was there. Where the kernel or the file system cannot rename without replacing
// (RENAME_NOREPLACE unsupported), the name is looked up first; only a file placed in the instant
// in between could then be replaced, and that one holds the same bytes, the name being the hash of
// its content.
Result<bool> rename_unless_there(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) return io_error(errno);
  if (file_exists(to)) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return io_error(errno);
}

// Places a copy of `temp` under `final_path` (unless a file is there already) by way of another
// temporary file: flushed, then renamed into place, so no partial file ever has the final name.
// Whether it gave the name.
Result<bool> copy_into_place(const fs::path& temp, const fs::path& final_path) {
  util::Fd from = util::Fd::open(temp, O_RDONLY | O_CLOEXEC);
  if (!from) return io_error(errno);
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return io_error(errno);
  const fs::path copy = temp.parent_path() / (std::string(util::kTempPrefix) + util::random_suffix(12));
  if (auto c = write_flushed_copy(from.get(), uint64_t(st.st_size), copy); !c) return std::move(c).error();
  auto renamed = rename_unless_there(copy, final_path);
  if (!renamed || !*renamed) ::unlink(copy.c_str());
  return renamed;
}

// What becomes of the temporary file when its bytes are placed.
enum class TempAfter { Kept, Spent };

// Puts the bytes of `temp` under `final_path` unless a file is there already; creates the folder.
// A link where the file system has them; else the temporary file itself is renamed into place
// when it is `Spent` (nothing needs it afterwards), or a copy of it when it is `Kept`. Whether it
// gave the name.
Result<bool> link_into_place(const fs::path& temp, const fs::path& final_path, TempAfter after) {
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);
  if (ec) return Error::io(ec.message());
  // A link, not a rename: it never replaces a file already there, and the temporary name keeps
  // the bytes for a second placing.
  if (::link(temp.c_str(), final_path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  if (!links_unsupported(errno)) return io_error(errno);
  if (after == TempAfter::Kept) return copy_into_place(temp, final_path);
  return rename_unless_there(temp, final_path);
}

}  // namespace

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    temp_ = std::exchange(o.temp_, {});
    received_ = o.received_;
    hasher_ = std::move(o.hasher_);
    hash_ = std::move(o.hash_);
    size_ = o.size_;
    look_ = o.look_;
  }
  return *this;
}

Result<Incoming> Incoming::receive(const Config& config) {
  Incoming in;
  in.received_ = true;
  in.temp_ = new_temp_path(config);
  in.fd_ = util::Fd::open(in.temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!in.fd_) {
    int err = errno;
    in.temp_.clear();
    return io_error(err);
  }
  // The mode a stored original has, whatever the umask.
  if (::fchmod(in.fd_.get(), 0644) != 0) return io_error(errno);
  return in;
}

Status Incoming::append(std::span<const uint8_t> bytes) {
  if (!received_ || !fd_) return Error::io("the file is closed");
  hasher_.update(bytes);
  if (auto w = write_all(fd_.get(), bytes); !w) return w;
  size_ += bytes.size();
  return {};
}

Status Incoming::finish() {
  if (!received_ || !fd_) return Error::io("the file is closed");
  // Flushed before it gets its name: after a crash of the machine a stored original must not
  // point at blocks that never reached the disk.
  if (::fsync(fd_.get()) != 0) return io_error(errno);
  if (auto c = fd_.close(); !c) return c;
  hash_ = hasher_.hex();
  return {};
}

Result<Incoming> Incoming::found(util::Fd fd, uint64_t limit) {
  Incoming in;
  in.fd_ = std::move(fd);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReadPiece);
  for (;;) {
    ssize_t n = ::read(in.fd_.get(), buf.get(), kReadPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    in.size_ += uint64_t(n);
    if (in.size_ > limit) return Error::too_large("more than " + std::to_string(limit) + " bytes");
    in.hasher_.update({buf.get(), size_t(n)});
  }
  if (::fstat(in.fd_.get(), &in.look_) != 0) return io_error(errno);
  in.hash_ = in.hasher_.hex();
  return in;
}

Incoming Incoming::known(util::Fd fd, const struct stat& st, std::string hash) {
  Incoming in;
  in.fd_ = std::move(fd);
  in.look_ = st;
  in.size_ = uint64_t(st.st_size);
  in.hash_ = std::move(hash);
  return in;
}

bool Incoming::unchanged() const {
  if (received_) return true;
  struct stat now;
  if (::fstat(fd_.get(), &now) != 0) return false;
  return now.st_size == look_.st_size && uint64_t(now.st_size) == size_ &&
         now.st_mtim.tv_sec == look_.st_mtim.tv_sec && now.st_mtim.tv_nsec == look_.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == look_.st_ctim.tv_sec && now.st_ctim.tv_nsec == look_.st_ctim.tv_nsec;
}

Result<bool> Incoming::place(const Config& config, std::string_view ext) {
  const fs::path final_path = config.orig_path(hash_, ext);
  if (received_) {
    if (fd_) return Error::io("the file is not finished");
    if (temp_.empty()) return Error::io("the file was discarded");
    return link_into_place(temp_, final_path, TempAfter::Kept);
  }

  if (file_exists(final_path)) return false;
  const fs::path temp = new_temp_path(config);
  if (auto c = write_flushed_copy(fd_.get(), size_, temp); !c) return std::move(c).error();
  // The copy was read after the hash: only a file that did not change in between holds the
  // hashed bytes.
  if (!unchanged()) {
    ::unlink(temp.c_str());
    return Error::io("the file changed while it was stored");
  }
  auto linked = link_into_place(temp, final_path, TempAfter::Spent);
  ::unlink(temp.c_str());  // gone already when it became the original
  return linked;
}

void Incoming::discard() {
  if (temp_.empty()) return;
  fd_ = util::Fd();
  ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace zelvora_server::photos
