#include "server/runtime/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zelvora::rt {

namespace {

// Blocks of this size and above are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 4 << 20;
// Free memory at the top of an arena kept on a free: the trimmer returns the rest when idle.
constexpr int kTrimThreshold = 64 << 20;
// How often the trimmer looks; memory goes back within two of these after the work stops.
constexpr auto kTrimLook = std::chrono::seconds(2);

std::atomic<uint64_t> activity{0};

}  // namespace

void note_activity() { activity.fetch_add(1, std::memory_order_relaxed); }

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting either threshold by hand also stops glibc from moving them on its own.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

void start_memory_trimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      uint64_t seen = activity.load(std::memory_order_relaxed);
      bool trimmed = true;
      for (;;) {
        std::this_thread::sleep_for(kTrimLook);
        const uint64_t now = activity.load(std::memory_order_relaxed);
        if (now != seen) {
          seen = now;
          trimmed = false;
          continue;  // still busy: trimming now would only be undone by the next request
        }
        if (!trimmed) {
          ::malloc_trim(0);
          trimmed = true;
        }
      }
    }).detach();
  });
}

}  // namespace zelvora::rt
