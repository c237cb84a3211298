#pragma once
// Media time: a rational number of seconds, value over timescale.

#include <cstdint>

namespace platform::media {

struct Time {
  int64_t value = 0;
  int32_t timescale = 0;  // units a second; 0 marks an invalid time
};

inline constexpr Time kTimeZero{0, 1};

inline constexpr Time makeTime(int64_t value, int32_t timescale) { return {value, timescale}; }

}  // namespace platform::media
