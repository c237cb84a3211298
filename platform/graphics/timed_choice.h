#pragma once
// Choosing by the clock between two ways of doing the same job: alone on the calling thread, or
// shared with other threads (the row pool's, or a helper's). Internal to platform/graphics.
//
// Whether sharing pays is not a matter of the core count. Threads that hand work to each other
// thousands of times a frame win several times over on one machine and lose ten times over on a
// virtual one whose cores are taken away for milliseconds at a time, and an encoder busy on the
// same cores changes the answer again. So each way is timed on the jobs themselves, and sharing
// is kept only while it is clearly the faster; the way not taken is timed again now and then,
// less often each time it loses. The choice turns only on such a probe, set against the jobs
// just before it: a job costs more on some content than on other, so the way taken may look
// beaten by a figure of the other way from other frames, and is then probed at once.

#include <cstddef>
#include <mutex>
#include <optional>

namespace platform::graphics {

class TimedChoice {
 public:
  TimedChoice();

  // Whether the next job should be shared. The first two jobs go alone, the next two shared.
  bool shared();
  // What a job took, in seconds, for `bytes` of output.
  void took(bool shared, double seconds, size_t bytes);

  // For tests, which must reach every way whatever the clock says: from now on every choice in
  // the process is `shared`, or by the clock again for nullopt.
  static void fixForTests(std::optional<bool> shared);

 private:
  // What a way cost lately, in seconds per byte: the median of its last few jobs (the lower
  // middle of an even count), so that a job or two delayed by something else count for nothing.
  class Lately {
   public:
    bool known() const { return count_ > 0; }
    double cost() const;
    void add(double cost);
    void restart(double cost) {
      count_ = next_ = 0;
      add(cost);
    }

   private:
    static constexpr unsigned kJobs = 5;
    double costs_[kJobs] = {};
    unsigned count_ = 0, next_ = 0;
  };

  bool sharedWins() const;

  std::mutex mutex_;
  // The first job each way is not timed: it pays for what the way keeps from job to job
  // (memory mapped and faulted in, a thread woken for the first time, cold caches).
  unsigned untimed_[2] = {1, 1};
  Lately lately_[2];        // alone and shared
  bool sharing_ = false;    // the way taken, once both are timed
  unsigned sinceProbe_ = 0;  // jobs since the way not taken was last timed
  unsigned interval_;        // jobs between such probes
};

}  // namespace platform::graphics
