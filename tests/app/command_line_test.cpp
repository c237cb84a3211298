/*
 * Tests how the command line is read, partly by running the tool as a process and partly by
 * calling readNumber() and computeTiming() directly. The process tests give the tool no frames, so
 * an accepted command line ends in failure too and is told from a refused one only by its message.
 * The timing tests work through shared variables instead of arguments and results: fps is set,
 * computeTiming() is called, and the values it derived are read back.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "common/run_state.h"
#include "tests/support/process.h"

using namespace run;

namespace {

const std::string kUsage = "usage: quilbo-encode --format prores4444|h264 --fps N --out PATH\n";
// A command line that passes reaches the input, which is empty here.
const std::string kValid = "no frames were received\n";

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  // The whole of standard error, newline included; kValid here means that the arguments were
  // accepted.
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgsCase; without it a failure would print the struct as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// A case's name spelled from the text it tries: "0.4999" is 0Point4999, " 24" Space24.
std::string spelled(const std::string& text) {
  // GoogleTest does not accept an empty parameter name.
  if (text.empty()) return "Empty";
  std::string name;
  for (char c : text) {
    switch (c) {
      case '.': name += "Point"; break;
      case '-': name += "Minus"; break;
      case '+': name += "Plus"; break;
      case ' ': name += "Space"; break;
      case '\t': name += "Tab"; break;
      // Anything else is kept as it is, so a value with another punctuation mark needs its own
      // case above: test names may hold only letters, digits and underscores, and must differ
      // within a suite.
      default: name += c;
    }
  }
  return name;
}

std::string textName(const testing::TestParamInfo<std::string>& info) {
  return spelled(info.param);
}

class CommandLine : public testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLine, GivesItsOneLineAndStatus) {
  test::Outcome o = test::runTool(GetParam().args);
  EXPECT_EQ(o.err, GetParam().err);
  // Holds for the kValid rows as well, since a run without frames is a failure.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
}

// Arguments are consumed in pairs and the values are judged only after the last pair. In "--format
// --out o.mp4", "--out" becomes the format and o.mp4 is left as a name without a value, which is
// reported ahead of the bad format. For the same reason "abc" followed by 24 passes. A path alone
// passes because format and rate have defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(ArgsCase{"NoArguments", {}, kUsage},
                    ArgsCase{"AnOptionWithoutItsValue", {"--help"}, "missing value for --help\n"},
                    ArgsCase{"AnUnknownOption", {"--help", "me"}, "unknown option --help\n"},
                    ArgsCase{"OptionNamesAreCaseSensitive",
                             {"--FPS", "24", "--out", "o.mp4"},
                             "unknown option --FPS\n"},
                    ArgsCase{"FormatNamesAreCaseSensitive",
                             {"--format", "H264", "--out", "o.mp4"},
                             "format must be prores4444 or h264\n"},
                    // The value is taken before the name is looked at.
                    ArgsCase{"TheValueIsTakenBeforeTheName",
                             {"--format", "--out", "o.mp4"},
                             "missing value for o.mp4\n"},
                    ArgsCase{"AnOptionNameAsTheFormat",
                             {"--format", "--out"},
                             "format must be prores4444 or h264\n"},
                    ArgsCase{"AnOptionNameAsThePath", {"--out", "--fps"}, kValid},
                    ArgsCase{"AnUnknownLastOptionWithoutValue",
                             {"--out", "o.mp4", "--verbose"},
                             "missing value for --verbose\n"},
                    ArgsCase{"AnUnknownOptionWithAValue",
                             {"--out", "o.mp4", "--verbose", "1"},
                             "unknown option --verbose\n"},
                    ArgsCase{"AnUnknownNonAsciiOption",
                             {"--out", "o.mp4", "--ünïcode", "1"},
                             "unknown option --ünïcode\n"},
                    // The first failing test decides: format, then rate, then path.
                    ArgsCase{"TheFormatIsCheckedFirst",
                             {"--format", "x", "--fps", "0"},
                             "format must be prores4444 or h264\n"},
                    ArgsCase{"TheRateIsCheckedBeforeThePath", {"--fps", "0"}, kUsage},
                    ArgsCase{"NoPath", {"--format", "prores4444", "--fps", "30"}, kUsage},
                    ArgsCase{"AnEmptyPath", {"--out", ""}, kUsage},
                    ArgsCase{"APathAlone", {"--out", "o.mp4"}, kValid},
                    ArgsCase{"TheLastFormatWins",
                             {"--format", "prores4444", "--format", "h264", "--out", "o.mp4"},
                             kValid},
                    ArgsCase{"TheLastRateWinsWhenUnusable",
                             {"--fps", "24", "--fps", "abc", "--out", "o.mp4"},
                             kUsage},
                    ArgsCase{"TheLastRateWinsWhenUsable",
                             {"--fps", "abc", "--fps", "24", "--out", "o.mp4"},
                             kValid}),
    [](const auto& info) { return info.param.name; });

// Every --fps text that is not a rate the tool can time gives the usage text.
class UnusableRate : public testing::TestWithParam<std::string> {};

TEST_P(UnusableRate, GivesUsage) {
  test::Outcome o = test::runTool({"--fps", GetParam(), "--out", "o.mp4"});
  EXPECT_EQ(o.err, kUsage);
  EXPECT_EQ(o.status, 1);
}

// The last two sit just outside the range: 0.4999 rounds to 0, and 2147483.5 rounds to 2147484,
// whose timescale of 2147484000 exceeds the int32_t maximum of 2147483647. 1e400 overflows a
// double to infinity.
INSTANTIATE_TEST_SUITE_P(Table, UnusableRate,
                         testing::Values("abc", "0", "-5", "nan", "", " 24", "24 ", "\t24", "24x",
                                         "2 4", "inf", "-inf", "1e400", "0.4999", "2147483.5"),
                         textName);

class UsableRate : public testing::TestWithParam<std::string> {};

TEST_P(UsableRate, Passes) {
  test::Outcome o = test::runTool({"--fps", GetParam(), "--out", "o.mp4"});
  EXPECT_EQ(o.err, kValid);
}

// The first two are the range's inner edges: 0.5 rounds up to 1, and 2147483.4 rounds down to
// 2147483, whose timescale of 2147483000 still fits. The others, apart from ".5e2", which is 50,
// spell 24; 0X1.8p4 is 1.5 times 16.
INSTANTIATE_TEST_SUITE_P(Table, UsableRate,
                         testing::Values("0.5", "2147483.4", "+24", "2.4e1", "0x18", "0X1.8p4",
                                         "24.", ".5e2"),
                         textName);

// The spellings are those of strtod, but the whole text must be the number: leading white space or
// anything left over gives 0, which is itself an unusable rate. Negative, infinite and NaN values
// come through, so refusing them is left to a later range check.
TEST(ReadNumber, ReadsAsStrtodDoes) {
  EXPECT_EQ(readNumber("2.4e1"), 24);
  EXPECT_EQ(readNumber("0x18"), 24);
  EXPECT_EQ(readNumber("-5"), -5);
  EXPECT_TRUE(std::isinf(readNumber("INFINITY")));
  EXPECT_TRUE(std::isnan(readNumber("nan")));
  EXPECT_EQ(readNumber("29,97"), 0);  // the decimal point is always "."
  // The explicit length keeps the NUL in the string; reading it as a C string would stop there and
  // give 24.
  EXPECT_EQ(readNumber(std::string("24\0", 3)), 0);
  EXPECT_EQ(readNumber("\n24"), 0);
}

// A frame lasts frameDur / timescale seconds: 1001 / 30000 for 29.97.
struct TimingCase {
  double fps;
  double rounded;
  bool isNTSC;
  int32_t timescale;
  int64_t frameDur;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.fps << " fps"; }

class FrameTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(FrameTiming, FollowsTheRate) {
  const TimingCase& c = GetParam();
  // This variable outlives the test, so each case has to set it before computeTiming() runs.
  fps = c.fps;
  computeTiming();
  EXPECT_EQ(rounded, c.rounded);
  EXPECT_EQ(isNTSC, c.isNTSC);
  EXPECT_EQ(timescale, c.timescale);
  EXPECT_EQ(frameDur, c.frameDur);
}

// The timescale is the rounded rate times 1000, and the duration is 1001 only close to rounded ×
// 1000 / 1001. For 24 that is about 23.976, so 23.98 still counts while 24.0005 does not; 29.9 is
// too far from 29.97. Halves round up: 12.5 gives 13 and 0.5 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameTiming,
    testing::Values(
        TimingCase{24, 24, false, 24000, 1000}, TimingCase{23.976, 24, true, 24000, 1001},
        TimingCase{23.98, 24, true, 24000, 1001}, TimingCase{24.0005, 24, false, 24000, 1000},
        TimingCase{25, 25, false, 25000, 1000}, TimingCase{29.9, 30, false, 30000, 1000},
        TimingCase{29.97, 30, true, 30000, 1001}, TimingCase{30, 30, false, 30000, 1000},
        TimingCase{59.94, 60, true, 60000, 1001}, TimingCase{119.88, 120, true, 120000, 1001},
        TimingCase{12.5, 13, false, 13000, 1000}, TimingCase{0.5, 1, false, 1000, 1000}),
    [](const auto& info) {
      // A stream prints six significant digits by default, just enough for 24.0005. A rate such as
      // 24.00001 would print as 24 and clash with the name of that case.
      std::ostringstream fps;
      fps << info.param.fps;
      return spelled(fps.str());
    });

}  // namespace
