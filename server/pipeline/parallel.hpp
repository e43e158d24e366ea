// A small parallel-for for the pixel loops of this module (resampling, turning). Work is split into
// index ranges that threads take in turn; callers must make each range's result independent of which
// thread runs it and of how many threads there are, so that output never depends on the machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace zelvora_server::pipeline::detail {

// Threads worth using for `work` units of roughly equal cost; small jobs stay on the calling
// thread, where starting threads would cost more than it saves.
inline unsigned threads_for(double work, double work_per_thread = 4e6) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  double wanted = work / work_per_thread;
  if (wanted < 2) return 1;
  return unsigned(std::min<double>(hw, wanted));
}

// Runs fn(begin, end) over [0, n) in chunks of `chunk` indices on up to `threads` threads (the
// calling thread included) and returns when all chunks are done.
inline void parallel_for(size_t n, size_t chunk, unsigned threads,
                         const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  chunk = std::max<size_t>(1, chunk);
  size_t chunks = (n + chunk - 1) / chunk;
  threads = unsigned(std::min<size_t>(std::max(1u, threads), chunks));
  if (threads == 1) {
    fn(0, n);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      fn(c * chunk, std::min(n, (c + 1) * chunk));
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
}

}  // namespace zelvora_server::pipeline::detail
