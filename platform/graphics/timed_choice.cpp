#include "platform/graphics/timed_choice.h"

#include <algorithm>
#include <atomic>

namespace platform::graphics {

namespace {

// Sharing costs CPU time the encoder could use, so it must save a tenth of the time to be taken
// (the jobs are timed while the encoder runs, which takes in most of that cost already).
constexpr double kMargin = 0.9;
// The way not taken is timed again after this many jobs, and after more each time it loses
// again (at 24 frames a second, from under a second to some twenty seconds apart).
constexpr unsigned kFirstInterval = 16, kLongestInterval = 512;

// -1 for choices by the clock, else what fixForTests set.
std::atomic<int> fixed{-1};

}  // namespace

TimedChoice::TimedChoice() : interval_(kFirstInterval) {}

bool TimedChoice::sharedWins() const { return cost_[1] < kMargin * cost_[0]; }

void TimedChoice::fixForTests(std::optional<bool> shared) { fixed = shared ? int(*shared) : -1; }

bool TimedChoice::shared() {
  if (const int way = fixed; way >= 0) return way;
  std::lock_guard<std::mutex> lock(mutex_);
  if (cost_[0] < 0) return false;
  if (cost_[1] < 0) return true;
  if (++sinceProbe_ < interval_) return sharedWins();
  sinceProbe_ = 0;
  return !sharedWins();
}

void TimedChoice::took(bool shared, double seconds, size_t bytes) {
  const double cost = seconds / double(std::max<size_t>(bytes, 1));
  std::lock_guard<std::mutex> lock(mutex_);
  if (untimed_[shared]) {
    --untimed_[shared];
    return;
  }
  double& lately = cost_[shared];
  const bool known = cost_[0] >= 0 && cost_[1] >= 0;
  if (!known || shared == sharedWins()) {
    // Smoothed, so that one job delayed by something else does not turn the choice.
    lately = lately < 0 ? cost : (3 * lately + cost) / 4;
    return;
  }
  // A probe of the way not taken: its old figure is stale, the new one replaces it. Where it
  // loses again, the next probe waits at least twice as long, and as many times longer as it
  // lost by, since each costs about that.
  lately = cost;
  const double lostBy = cost / cost_[!shared];
  interval_ = shared == sharedWins()
                  ? kFirstInterval
                  : unsigned(std::min<double>(kLongestInterval, interval_ * std::max(2.0, lostBy)));
}

}  // namespace platform::graphics
