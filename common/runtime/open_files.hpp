// The process's open-file limit and the share of it that network connections may take.
//
// Every connection holds a descriptor, and so does every photo file, database file and watch the
// server has open. If connections could take them all, a few hundred slow clients would leave the
// server unable to open a file or accept anyone. So the soft limit is raised to the hard one at
// start, and the HTTP server holds at most `max_connections` connections, keeping the rest of the
// descriptors for its own work: a fixed reserve, and a share (`cached_files`) for the photo files
// that delivery keeps open.
//
// Thread-safety: both functions may be called from any thread; raising is meant for the start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvora::rt {

struct OpenFiles {
  uint64_t limit = UINT64_MAX;          // the soft open-file limit (UINT64_MAX: none)
  size_t max_connections = SIZE_MAX;    // connections the HTTP server holds at most
  size_t cached_files = 4096;           // photo files kept open for delivery at most

  // Low enough to be worth telling the operator at start.
  bool low() const;
};

// Raises the soft open-file limit to the hard one (as far as the system allows) and returns the
// result. Never fails: when the limit cannot be raised, the current one is kept.
OpenFiles raise_open_files();

// The current limit and the connection cap that goes with it.
OpenFiles open_files();

}  // namespace zelvora::rt
