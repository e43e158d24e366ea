/*
 * Guards the data folder with a flock on one file and keeps the run state in that file's text. The
 * order in take matters: the lock comes first, then the old text is read, and only then is it
 * overwritten, since the new mark erases what the previous server left. The returned object owns
 * the descriptor, and closing it releases the lock.
 */
#include "server/app/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace zelvora_server::app {

namespace {

constexpr std::string_view kStopped = "stopped\n";
constexpr std::string_view kRunning = "running ";

Error io_error(const std::string& what, int err) { return Error::io(what + ": " + std::strerror(err)); }

// Replaces the whole content in place and flushes it: a crash in between leaves a text that is
// not "stopped", which reads as an unclean stop.
bool rewrite(int fd, std::string_view text) {
  // Emptying the file first matters because "stopped" is shorter than "running 12345": without it
  // the tail of the old text would remain.
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return ::fdatasync(fd) == 0;
}

}  // namespace

Result<std::shared_ptr<DataLock>> DataLock::take(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kFileName;
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(path.string(), errno);
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("โฟลเดอร์ข้อมูล " + data_dir.string() + " มีเซิร์ฟเวอร์อีกตัวใช้อยู่แล้ว");
    return io_error("locking " + path.string(), err);
  }

  char before[32];
  ssize_t n;
  do n = ::pread(fd, before, sizeof before, 0);
  while (n < 0 && errno == EINTR);
  // A file just created reads as 0 bytes and so counts as unclean. The test for n < 0 must come
  // first, as a negative length would turn into a huge size.
  const bool unclean = n < 0 || std::string_view(before, size_t(n)) != kStopped;
  struct stat st {};

  // fstat runs after the rewrite, so the change time it reports includes this process's own mark.
  if (!rewrite(fd, std::string(kRunning) + std::to_string(::getpid()) + "\n") || ::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("writing " + path.string(), err);
  }
  return std::shared_ptr<DataLock>(new DataLock(fd, unclean, st.st_ctim));
}

DataLock::~DataLock() { ::close(fd_); }

void DataLock::mark_stopped() { (void)rewrite(fd_, kStopped); }

}  // namespace zelvora_server::app
