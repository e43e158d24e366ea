// The data folder's lock: one server per data folder.
//
// A server takes an exclusive lock (flock) on `server.lock` in its data folder before it touches
// anything else there, and holds it while it runs; a second server on the same folder, in another
// process or in the same one, refuses to start with one line that says so. The lock file's content
// also tells how the previous server on the folder ended: "running <pid>" while one runs, "stopped"
// once it has stopped serving cleanly. Anything else (a crash, a kill, a power loss in the middle of
// a write, a folder never run by a server that writes the file) counts as an unclean stop. The file
// itself is never replaced (the lock belongs to its inode), only rewritten in place and flushed.
//
// Since no other server can write to the folder while the lock is held, every temporary file the
// start finds there is a leftover.
#pragma once

#include <time.h>

#include <filesystem>
#include <memory>

#include "server/util/error.hpp"

namespace zelvora_server::app {

class DataLock {
 public:
  // Takes the lock (the file is created when missing), reads how the previous server ended and
  // marks the folder as run by this process. Another holder: an error whose message is the line to
  // show, "โฟลเดอร์ข้อมูล <folder> มีเซิร์ฟเวอร์อีกตัวใช้อยู่แล้ว". The folder must exist. Blocking.
  static Result<std::shared_ptr<DataLock>> take(const std::filesystem::path& data_dir);

  ~DataLock();  // lets go of the lock (its content stays "running": not a clean stop)
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  // The previous server on this folder did not stop cleanly (or none recorded how it stopped).
  bool unclean() const { return unclean_; }
  // The lock file's change time once this process marked it: a file whose status changed before
  // it was left by an earlier process, since none wrote to the folder after that one ended.
  const timespec& taken_at() const { return taken_at_; }

  // Serving has ended cleanly: the file says "stopped" (flushed). The lock stays held. Blocking.
  void mark_stopped();

  static constexpr const char* kFileName = "server.lock";

 private:
  DataLock(int fd, bool unclean, timespec taken_at) : fd_(fd), unclean_(unclean), taken_at_(taken_at) {}
  int fd_;
  bool unclean_;
  timespec taken_at_;
};

}  // namespace zelvora_server::app
