#include "common/runtime/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zelvora::rt {

namespace {

// Blocks of this size and above are mapped on their own and unmapped when freed: glibc's largest.
// Argon2's 19 MiB buffers stay below it on purpose: mapping and unmapping one per sign-in faulted
// in 4,864 fresh pages every time, and each unmap stalls every other thread's page faults, which
// cut the sign-in rate to a third. In an arena they are reused while a flood lasts, and the
// trimmer hands them back after it.
constexpr int kMmapThreshold = 32 << 20;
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
    // Two arenas rather than eight per core. The 64 blocking threads and the sign-in threads would
    // otherwise spread their freed blocks over 64 arenas, and malloc_trim cannot give back the top
    // of a thread's arena: after a sign-in flood 260-320 MB stayed with one arena per core, 31 MB
    // with two, at the same sign-in rate and upload and delivery speed (each thread's own cache
    // keeps small allocations off the arena locks).
    ::mallopt(M_ARENA_MAX, 2);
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
