#include "server/importer/writers.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

namespace zelvora_server::importer {

bool held_open_for_writing(int fd) {
  // A writer that opens the file while the lease is held breaks the lease, and the kernel tells
  // the holder by a signal: SIGIO, unless the descriptor names another. SIGIO ends a process that
  // does not handle it, so a camera writing a photo at the wrong moment would end the server, or
  // the desktop window that runs it. SIGURG's default action is to ignore it and nothing here
  // handles it; being no real-time signal, it is never replaced by SIGIO for want of queue room.
  // A descriptor that cannot be set so is not probed.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

}  // namespace zelvora_server::importer
