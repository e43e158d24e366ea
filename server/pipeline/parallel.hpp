// A small parallel-for for the pixel loops of this module (resampling, turning). Work is split into
// index ranges that threads take in turn; callers must make each range's result independent of which
// thread runs it and of how many threads there are, so that output never depends on the machine.
//
// The helper threads are started once and live for the rest of the process: starting threads per
// call would cost a stack each time, and the threads keep their scratch buffers (see resize.cpp)
// warm between photos. Several callers may run parallel_for at the same time; the helpers share
// themselves among the running jobs, and each caller always works on its own job too, so a job
// finishes even when every helper is busy elsewhere.
#pragma once

#include <cstddef>
#include <functional>

namespace zelvora_server::pipeline::detail {

// Threads worth using for `work` units of roughly equal cost; small jobs stay on the calling
// thread, where handing them out would cost more than it saves.
unsigned threads_for(double work, double work_per_thread = 4e6);

// Runs fn(begin, end) over [0, n) in chunks of `chunk` indices on up to `threads` threads (the
// calling thread included) and returns when all chunks are done.
void parallel_for(size_t n, size_t chunk, unsigned threads, const std::function<void(size_t, size_t)>& fn);

}  // namespace zelvora_server::pipeline::detail
