#include "app/command_line.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>

#include "common/fail.h"
#include "common/run_state.h"

using namespace run;

namespace {

constexpr const char* kUsage = "usage: quilbo-encode --format prores4444|h264 --fps N --out PATH";

// A rate whose frames can be timed: rounded × 1000 must be a positive signed 32-bit timescale.
bool isTimeable(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return false;
  double whole = std::round(rate);
  return whole >= 1 && whole * 1000 <= std::numeric_limits<int32_t>::max();
}

}  // namespace

double readNumber(const std::string& text) {
  // strtod skips leading white space itself; a value that starts with it is not a number here.
  if (text.empty() || std::strchr(" \t\n\v\f\r", text[0])) return 0;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, c);
  // A NUL inside the text ends strtod's reading early, so it fails the whole-text test too.
  if (end != text.c_str() + text.size()) return 0;
  return value;
}

void parseCommandLine() {
  while (!args.empty()) {
    std::string name = std::move(args.front());
    args.erase(args.begin());
    if (args.empty()) fail("missing value for " + name);
    std::string value = std::move(args.front());
    args.erase(args.begin());
    if (name == "--format") {
      format = value;
    } else if (name == "--fps") {
      fps = readNumber(value);
    } else if (name == "--out") {
      outPath = value;
    } else {
      fail("unknown option " + name);
    }
  }
  if (format != "prores4444" && format != "h264") fail("format must be prores4444 or h264");
  if (!isTimeable(fps)) fail(kUsage);
  if (outPath.empty()) fail(kUsage);
  computeTiming();
}

void computeTiming() {
  rounded = std::round(fps);
  isNTSC = std::abs(fps - rounded) > 0.001 && std::abs(fps * 1.001 - rounded) < 0.01;
  timescale = static_cast<int32_t>(rounded * 1000);
  frameDur = isNTSC ? 1001 : 1000;
}
