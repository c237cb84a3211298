#pragma once
// Timing for the micro-benchmarks: milliseconds on the steady clock, and medians of them.

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How long one run of `work` takes, in milliseconds.
template <class Work>
double ms(Work&& work) {
  auto start = Clock::now();
  work();
  return msSince(start);
}

inline double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace bench
