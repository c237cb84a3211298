// The choice between working alone and sharing, driven with made-up timings.

#include "platform/graphics/timed_choice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using platform::graphics::TimedChoice;

// Runs `jobs` jobs, the i-th taking cost(sharing, i) seconds a byte, and returns the ways taken,
// a letter a job: 'a' alone, 's' shared.
std::string run(TimedChoice& choice, int jobs, const std::function<double(bool, int)>& cost) {
  std::string ways;
  for (int i = 0; i < jobs; ++i) {
    const bool sharing = choice.shared();
    choice.took(sharing, cost(sharing, i) * 1000, 1000);
    ways += sharing ? 's' : 'a';
  }
  return ways;
}

std::string run(TimedChoice& choice, int jobs, double alone, double shared) {
  return run(choice, jobs, [&](bool sharing, int) { return sharing ? shared : alone; });
}

TEST(TimedChoice, SharesOnlyWhileClearlyFaster) {
  TimedChoice faster;
  EXPECT_EQ(run(faster, 22, 1.0, 0.5), "aass" + std::string(15, 's') + "a" + "ss");

  TimedChoice barely;  // within the margin the calling thread keeps the work
  EXPECT_EQ(run(barely, 22, 1.0, 0.95), "aass" + std::string(15, 'a') + "s" + "aa");
}

// The first job each way pays for what the way keeps from job to job, and does not count: here
// sharing's first takes a hundred times as long as alone, its later ones half as long.
TEST(TimedChoice, LeavesTheFirstJobEachWayUntimed) {
  TimedChoice choice;
  std::string ways;
  for (int i = 0; i < 6; ++i) {
    const bool sharing = choice.shared();
    const bool first = ways.find(sharing ? 's' : 'a') == std::string::npos;
    choice.took(sharing, (sharing ? (first ? 100.0 : 0.5) : 1.0) * 1000, 1000);
    ways += sharing ? 's' : 'a';
  }
  EXPECT_EQ(ways, "aassss");
}

// Twice as long each time, or as many times longer as the loser lost by.
TEST(TimedChoice, TriesTheLoserLessOftenEachTimeItLoses) {
  struct Case {
    double shared;
    std::vector<int> gaps;
  };
  for (const Case& c : {Case{1.5, {16, 32, 64}}, Case{10.0, {16, 160, 512, 512}}}) {
    TimedChoice choice;
    std::string expected = "aass";
    for (int gap : c.gaps) expected += std::string(gap - 1, 'a') + 's';
    EXPECT_EQ(run(choice, int(expected.size()) + 2, 1.0, c.shared), expected + "aa") << c.shared;
  }
}

TEST(TimedChoice, FollowsAChangeOfMachineLoad) {
  TimedChoice choice;
  run(choice, 40, 1.0, 1.5);  // sharing loses while the cores are busy
  // The cores come free: the next probe of sharing wins, and sharing stays.
  const std::string ways = run(choice, 64, 1.0, 0.5);
  const size_t flip = ways.find('s');
  ASSERT_NE(flip, std::string::npos);
  EXPECT_EQ(ways.substr(flip, 17), std::string(16, 's') + "a");
  // Busy again: once most of the last jobs were slow, alone is timed at once, wins and stays.
  EXPECT_EQ(run(choice, 8, 1.0, 2.0), "sss" + std::string(5, 'a'));
}

// On a shared machine a job now and then takes several times as long: two such jobs in a row
// leave sharing as it was.
TEST(TimedChoice, KeepsItsWayThroughADelayedJobOrTwo) {
  TimedChoice choice;
  const std::string ways = run(choice, 19, [](bool sharing, int job) {
    return !sharing ? 1.0 : job == 10 || job == 11 ? 4.0 : 0.5;
  });
  EXPECT_EQ(ways, "aass" + std::string(15, 's'));
}

// Frames that cost more both ways (harder content) make sharing look beaten by alone's figure
// from easier ones: one probe of alone on the new frames shows sharing still wins.
TEST(TimedChoice, ProbesRatherThanTurnsOnStaleFigures) {
  TimedChoice choice;
  const std::string ways = run(choice, 30, [](bool sharing, int job) {
    return (sharing ? 0.5 : 1.0) * (job < 10 ? 1.0 : 1.9);
  });
  EXPECT_EQ(ways, "aass" + std::string(9, 's') + "a" + std::string(16, 's'));
}

}  // namespace
