// The README's producer examples, taken from README.md and run as written in a scratch folder
// with the built tool on PATH, each output judged by ffprobe.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// The commands of the first ```sh block after the "### Producers" heading: runs of lines
// between blank lines, with their comment lines left out.
std::vector<std::string> producerExamples() {
  std::ifstream readme(fs::path(SOURCE_DIR) / "README.md");
  std::vector<std::string> examples;
  std::string line, example;
  bool heading = false, block = false;
  while (std::getline(readme, line)) {
    if (!heading) {
      heading = line == "### Producers";
    } else if (!block) {
      block = line == "```sh";
    } else if (line == "```" || line.empty()) {
      if (!example.empty()) examples.push_back(example);
      example.clear();
      if (line == "```") break;
    } else if (line[0] != '#') {
      example += line + "\n";
    }
  }
  return examples;
}

// The value following `option` in `command`, or `fallback`.
std::string optionValue(const std::string& command, const std::string& option,
                        const std::string& fallback) {
  std::istringstream words(command);
  for (std::string word; words >> word;)
    if (word == option && words >> word) return word;
  return fallback;
}

// ffprobe's spelling of a --fps value: whole rates exact, fractions the NTSC rate next to them.
std::string frameRate(const std::string& fps) {
  const double rate = std::strtod(fps.c_str(), nullptr);
  const long whole = std::lround(rate);
  return rate == double(whole) ? std::to_string(whole) + "/1"
                               : std::to_string(whole * 1000) + "/1001";
}

// What the examples read, as a user would have it: the repository's sample producer, a folder of
// numbered frames, a movie with sound.
void prepare(const test::ScratchDir& dir) {
  fs::create_directories(dir / "examples");
  fs::copy_file(fs::path(SOURCE_DIR) / "examples" / "producer.py",
                dir / "examples" / "producer.py");
  fs::create_directories(dir / "render");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc2=s=320x240:r=24", "-frames:v", "24",
                                 (dir / "render" / "frame_%04d.png").string()},
        std::vector<std::string>{"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc2=s=320x240:r=30000/1001", "-f", "lavfi", "-i", "sine",
                                 "-t", "1", (dir / "input.mkv").string()}})
    ASSERT_EQ(test::run(argv).status, 0);
}

// Runs `script` with bash in `dir` with the built tool first on PATH, a failing command of a
// pipeline failing it.
test::Outcome runIn(const test::ScratchDir& dir, const std::string& script) {
  const std::string tools = fs::path(test::toolPath()).parent_path().string();
  return test::run({"bash", "-c", "set -eo pipefail; cd \"$0\"; PATH=\"$1:$PATH\"; " + script,
                    dir.path().string(), tools});
}

TEST(Readme, HasTheProducerExamples) { EXPECT_GE(producerExamples().size(), 4u); }

class ReadmeProducers : public testing::TestWithParam<std::string> {};

TEST_P(ReadmeProducers, RunAsWritten) {
  const std::string& example = GetParam();
  test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(prepare(dir));

  // The producer alone, to count the PNG files it writes.
  const size_t pipe = example.rfind("| quilbo-encode");
  ASSERT_NE(pipe, std::string::npos) << example;
  test::Outcome produced = runIn(dir, example.substr(0, pipe) + "> frames.png");
  ASSERT_EQ(produced.status, 0) << produced.err;
  const std::string frames = test::readFile(dir / "frames.png");
  int count = 0;
  for (size_t at = frames.find("\x89PNG\r\n\x1a\n"); at != std::string::npos;
       at = frames.find("\x89PNG\r\n\x1a\n", at + 8))
    ++count;
  ASSERT_GT(count, 0);

  test::Outcome o = runIn(dir, example);
  ASSERT_EQ(o.status, 0) << example << o.err;
  const fs::path out = dir / optionValue(example, "--out", "");
  auto stream = test::probe(out, {"-select_streams", "v", "-count_frames", "-show_streams"});
  const bool prores = optionValue(example, "--format", "h264") == "prores4444";
  EXPECT_EQ(stream["codec_name"], prores ? "prores" : "h264");
  EXPECT_EQ(stream["pix_fmt"], prores ? "yuva444p12le" : "yuv420p");
  EXPECT_EQ(stream["r_frame_rate"], frameRate(optionValue(example, "--fps", "24")));
  EXPECT_EQ(stream["nb_read_frames"], std::to_string(count));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeProducers, testing::ValuesIn(producerExamples()),
                         [](const auto& info) {
                           // The first word: python3, cat, for, ffmpeg.
                           return "Example" + std::to_string(info.index) + "_" +
                                  info.param.substr(0, info.param.find(' '));
                         });

}  // namespace
