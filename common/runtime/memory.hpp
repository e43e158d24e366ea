// Memory given back after a burst of work.
//
// A burst (a card's worth of uploads, a flood of sign-ins, an import) leaves freed memory behind in
// the allocator: glibc keeps up to eight arenas per core, one per thread that ever allocated, and
// raises its mmap threshold after each large free, so that a 19 MiB Argon2 buffer or a photo piece
// that was once mapped and unmapped later comes from an arena and stays there. Measured here after
// a sign-in flood, 1.3 GB stayed resident for good.
//
// tune_allocator fixes the thresholds (blocks of 32 MiB and more are always mapped and unmapped;
// the arenas are not trimmed on every free, which would make the next request fault its pages in
// again) and keeps two arenas for all threads. start_memory_trimmer then hands the arenas' free
// pages back once the process has been idle for a moment after any work: whatever a burst left
// behind is returned within a few seconds of its end.
//
// Thread-safety: both may be called from any thread, any number of times; only the first call of
// each does anything.
#pragma once

namespace zelvora::rt {

void tune_allocator();
void start_memory_trimmer();

// Marks the process busy; the trimmer leaves it alone while this keeps happening. Cheap: one
// relaxed atomic increment.
void note_activity();

}  // namespace zelvora::rt
