#include "platform/video/parallel_rows.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::video {

namespace {

constexpr size_t kMostThreads = 8;
constexpr size_t kFewestPixels = 256 * 1024;
// Slices per thread: more than one, so that a worker that wakes late leaves its share to the
// others rather than holding up the call. At most 255 slices in all (see Pool::doSlices).
constexpr size_t kSlicesPerThread = 4;

class Pool {
 public:
  // Made at the first call and never destroyed: its threads wait for work until the process
  // ends, and a call during exit still finds it.
  static Pool& shared() {
    static Pool& pool = *new Pool;
    return pool;
  }

  // False, having done nothing, where the calling thread must do the work alone: there are no
  // workers, or, unless `wait`, they are working for another call.
  bool run(size_t rows, RowSliceWork work, void* context, bool wait) {
    if (workers_ == 0 || getpid() != owner_) return false;
    std::unique_lock<std::mutex> caller(callers_, std::defer_lock);
    if (wait) caller.lock();
    else if (!caller.try_lock()) return false;
    const uint64_t slices = std::min<uint64_t>(rows, (workers_ + 1) * kSlicesPerThread);
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = work;
      context_ = context;
      rows_ = rows;
      finished_ = 0;
      generation = ++generation_;
      claims_.store(generation << 16 | slices << 8, std::memory_order_release);
    }
    wake_.notify_all();
    doSlices(generation);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == slices; });
    return true;
  }

 private:
  Pool() : owner_(getpid()) {
    size_t threads = std::min(usableCPUs(), kMostThreads);
    for (size_t i = 1; i < threads; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the caller still does all that is left
      }
      ++workers_;
    }
  }

  void serve() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
      }
      doSlices(seen);
    }
  }

  // Slices are claimed from `claims_`: the job's generation, its slice count and the next slice
  // in one word, so a worker that wakes after its job is over claims nothing and the caller
  // never waits for it. A claimed slice keeps its job from finishing, so the job's fields, set
  // before the word was published, stay put while the slice reads them.
  void doSlices(uint64_t generation) {
    uint64_t word = claims_.load(std::memory_order_acquire);
    for (;;) {
      uint64_t slice = word & 0xff, slices = word >> 8 & 0xff;
      if (word >> 16 != generation || slice >= slices) return;
      if (!claims_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) continue;
      work_(context_, size_t(rows_ * slice / slices), size_t(rows_ * (slice + 1) / slices));
      std::lock_guard<std::mutex> lock(mutex_);
      if (++finished_ == slices) done_.notify_one();
      word = claims_.load(std::memory_order_acquire);
    }
  }

  const pid_t owner_;
  size_t workers_ = 0;
  std::mutex callers_;  // one call at a time uses the workers
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;  // of the latest job; below 2^48
  uint64_t finished_ = 0;    // slices of the current job done
  RowSliceWork work_ = nullptr;
  void* context_ = nullptr;
  uint64_t rows_ = 0;
  std::atomic<uint64_t> claims_{0};
};

}  // namespace

size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return size_t(std::max(1, CPU_COUNT(&set)));
}

void parallelRows(size_t rows, size_t rowPixels, RowSliceWork work, void* context) {
  if (rows == 0) return;
  bool small = rows < 2 || rowPixels < kFewestPixels / rows;
  if (small || !Pool::shared().run(rows, work, context, false)) work(context, 0, rows);
}

void shareWork(size_t items, RowSliceWork work, void* context) {
  if (items > 0 && !Pool::shared().run(items, work, context, true)) work(context, 0, items);
}

}  // namespace platform::video
