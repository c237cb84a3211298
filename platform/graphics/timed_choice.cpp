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

double TimedChoice::Lately::cost() const {
  double costs[kJobs];
  std::copy_n(costs_, kJobs, costs);
  double* const middle = costs + (count_ - 1) / 2;
  std::nth_element(costs, middle, costs + count_);
  return *middle;
}

void TimedChoice::Lately::add(double cost) {
  costs_[next_] = cost;
  next_ = (next_ + 1) % kJobs;
  count_ = std::min(count_ + 1, kJobs);
}

TimedChoice::TimedChoice() : interval_(kFirstInterval) {}

bool TimedChoice::sharedWins() const { return lately_[1].cost() < kMargin * lately_[0].cost(); }

void TimedChoice::fixForTests(std::optional<bool> shared) { fixed = shared ? int(*shared) : -1; }

bool TimedChoice::shared() {
  if (const int way = fixed; way >= 0) return way;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lately_[0].known()) return false;
  if (!lately_[1].known()) return true;
  if (++sinceProbe_ < interval_) return sharing_;
  sinceProbe_ = 0;
  return !sharing_;
}

void TimedChoice::took(bool shared, double seconds, size_t bytes) {
  const double cost = seconds / double(std::max<size_t>(bytes, 1));
  std::lock_guard<std::mutex> lock(mutex_);
  if (untimed_[shared]) {
    --untimed_[shared];
    return;
  }
  if (!lately_[0].known() || !lately_[1].known()) {
    lately_[shared].add(cost);
    if (lately_[0].known() && lately_[1].known()) sharing_ = sharedWins();
    return;
  }
  if (shared == sharing_) {
    lately_[shared].add(cost);
    // Beaten by the other way's last figure, which may be from other content: a probe decides.
    if (sharedWins() != sharing_) sinceProbe_ = interval_;
    return;
  }
  // A probe of the way not taken: its old figure is stale, the new one replaces it. Where it
  // loses again, the next probe waits at least twice as long, and as many times longer as it
  // lost by, since each costs about that.
  lately_[shared].restart(cost);
  if (sharedWins() == shared) {
    sharing_ = shared;
    interval_ = kFirstInterval;
    return;
  }
  const double lostBy = cost / lately_[!shared].cost();
  interval_ = unsigned(std::min<double>(kLongestInterval, interval_ * std::max(2.0, lostBy)));
}

}  // namespace platform::graphics
