#pragma once
// Per-frame pixel passes split into row slices over the cores this process may use, finished
// before the call returns: the frame loop keeps one frame in hand, each pass just takes less of
// its time.

#include <cstddef>

namespace platform::video {

// The CPUs this process may run on (its affinity mask), at least 1.
size_t usableCPUs();

using RowSliceWork = void (*)(void* context, size_t begin, size_t end);

// Calls work(context, begin, end) on disjoint ranges of rows that together cover [0, rows), on
// the calling thread and on a pool of worker threads made once, at the first call that needs
// them: one per CPU the process may run on (its affinity mask), at most 8 in all with the
// caller. Returns when every range is done. The calling thread alone does all of it for fewer
// than 256 K pixels (rows x rowPixels), with a single CPU, in a forked child, and while the pool
// is working for another call (from another thread, or from inside `work`). `work` must be safe
// to run at once on disjoint ranges and must not throw. Allocates nothing after the first call.
void parallelRows(size_t rows, size_t rowPixels, RowSliceWork work, void* context);

// For work split the same way whoever does it: calls work(context, begin, end) on disjoint
// ranges that together cover [0, items), one item each while there are no more items than
// the pool has threads, on the calling thread and the pool, waiting for the pool while another
// call has it. The calling thread does all of it where the pool has no workers (a single CPU, a
// forked child). Never call it from inside a pool's `work`. Same demands on `work` as above.
void shareWork(size_t items, RowSliceWork work, void* context);

// Calls a callable taking (begin, end) as RowSliceWork, for the two below.
template <class Work>
void callWork(void* context, size_t begin, size_t end) {
  (*static_cast<Work*>(context))(begin, end);
}

// The same with a callable taking (begin, end), borrowed for the call.
template <class Work>
void parallelRows(size_t rows, size_t rowPixels, Work& work) {
  parallelRows(rows, rowPixels, &callWork<Work>, &work);
}

template <class Work>
void shareWork(size_t items, Work& work) {
  shareWork(items, &callWork<Work>, &work);
}

}  // namespace platform::video
