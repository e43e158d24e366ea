#include "common/runtime/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace zelvora::rt {

namespace {

// Descriptors kept back from connections: the database pool (a database, its journal and shared
// memory per connection), the blocking threads' photo files, folder watches, the runtime's own
// event and timer descriptors, and the face models. A small limit keeps half of itself.
constexpr uint64_t kReserved = 256;
// Below this many descriptors the server serves only a few hundred guests at once.
constexpr uint64_t kLowLimit = 4096;

// Photo files kept open for delivery: a sixteenth of the limit, at most this many.
constexpr uint64_t kMaxCachedFiles = 4096;

OpenFiles from_limit(rlim_t soft) {
  OpenFiles out;
  if (soft == RLIM_INFINITY) return out;
  out.limit = uint64_t(soft);
  const uint64_t reserved = std::min<uint64_t>(kReserved, out.limit / 2);
  out.cached_files = size_t(std::min<uint64_t>(kMaxCachedFiles, out.limit / 16));
  out.max_connections = size_t(std::max<uint64_t>(out.limit - reserved - out.cached_files, 1));
  return out;
}

}  // namespace

bool OpenFiles::low() const { return limit < kLowLimit; }

OpenFiles raise_open_files() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return OpenFiles{};
  // No more than a million: some programs started from this one close every possible descriptor
  // before they run, and a limit in the billions (an unlimited hard limit) makes that crawl.
  const rlim_t target = std::min<rlim_t>(rl.rlim_max, rlim_t(1) << 20);
  if (rl.rlim_cur < target) {
    // Some systems refuse a soft limit above their own per-process ceiling (macOS: OPEN_MAX even
    // when the hard limit is unlimited); smaller steps are tried then.
    for (rlim_t want : {target, rlim_t(65536), rlim_t(10240)}) {
      if (want <= rl.rlim_cur || want > target) continue;
      struct rlimit raised = rl;
      raised.rlim_cur = want;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
    }
  }
  return open_files();
}

OpenFiles open_files() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return OpenFiles{};
  return from_limit(rl.rlim_cur);
}

}  // namespace zelvora::rt
