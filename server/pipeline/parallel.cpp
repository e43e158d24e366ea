#include "server/pipeline/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora_server::pipeline::detail {

namespace {

struct Job {
  const std::function<void(size_t, size_t)>* fn;
  size_t n, chunk, chunks;
  unsigned helpers_wanted;
  unsigned helpers_joined = 0;   // guarded by the pool's mutex
  std::atomic<size_t> next{0};   // next chunk to hand out
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;               // chunks finished, guarded by m
  unsigned active = 0;           // helpers inside the job, guarded by m

  // Takes chunks until none are left; returns how many this thread finished.
  size_t work() {
    size_t finished = 0;
    for (;;) {
      const size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return finished;
      (*fn)(c * chunk, std::min(n, (c + 1) * chunk));
      ++finished;
    }
  }
};

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: its threads wait for work until the process ends.
    static Pool* pool = new Pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return *pool;
  }

  unsigned size() const { return unsigned(threads_.size()); }

  void run(Job& job) {
    if (job.helpers_wanted > 0) {
      {
        std::lock_guard lock(m_);
        queue_.push_back(&job);
      }
      if (job.helpers_wanted == 1)
        cv_.notify_one();
      else
        cv_.notify_all();
    }
    const size_t mine = job.work();
    {
      // Helpers that have not picked the job up yet must not find it any more.
      std::lock_guard lock(m_);
      auto it = std::find(queue_.begin(), queue_.end(), &job);
      if (it != queue_.end()) queue_.erase(it);
    }
    std::unique_lock lock(job.m);
    job.done += mine;
    job.cv.wait(lock, [&] { return job.done == job.chunks && job.active == 0; });
  }

 private:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }

  void loop() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        if (++job->helpers_joined >= job->helpers_wanted) queue_.pop_front();
        std::lock_guard jl(job->m);
        ++job->active;
      }
      const size_t finished = job->work();
      std::lock_guard jl(job->m);
      job->done += finished;
      --job->active;
      // The owner may return (and destroy the job) as soon as the lock is released.
      job->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned threads_for(double work, double work_per_thread) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const double wanted = work / work_per_thread;
  if (wanted < 2) return 1;
  return unsigned(std::min<double>(hw, wanted));
}

void parallel_for(size_t n, size_t chunk, unsigned threads, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  chunk = std::max<size_t>(1, chunk);
  const size_t chunks = (n + chunk - 1) / chunk;
  threads = unsigned(std::min<size_t>(std::max(1u, threads), chunks));
  if (threads == 1) {
    fn(0, n);
    return;
  }
  Pool& pool = Pool::get();
  Job job;
  job.fn = &fn;
  job.n = n;
  job.chunk = chunk;
  job.chunks = chunks;
  job.helpers_wanted = std::min(threads - 1, pool.size());
  pool.run(job);
}

}  // namespace zelvora_server::pipeline::detail
