// The writer session `start`: the settings it gives each format, as the files show them, and
// its refusals.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_state.h"
#include "encode/writer_session.h"
#include "tests/media/movie_support.h"
#include "tests/support/process.h"

using namespace run;

namespace fs = std::filesystem;

namespace {

class WriterSession : public testing::Test {
 protected:
  void SetUp() override {
    writer.reset();
    input.reset();
    adaptor.reset();
    colour = {};
    rounded = 24;
  }
  void TearDown() override {
    adaptor.reset();
    input.reset();
    writer.reset();
  }

  // Starts the session at width × height and writes `frames` frames, frame k at k × frameDur
  // over timescale, as the encoding run does. Returns the writer's error text, empty when the
  // file was completed.
  std::string write(int64_t width, int64_t height, int64_t frames, int32_t timescale,
                    int64_t frameDur, const movie::Painter& painter = movie::moving()) {
    start(width, height);
    return movie::feed(*writer, *input, *adaptor, frames, timescale, frameDur, painter);
  }

  test::ScratchDir dir;
};

std::string mediainfoJson(const fs::path& file) {
  return test::run({"mediainfo", "--Output=JSON", file.string()}).out;
}

// ---------------------------------------------------------------------------------------------
// One table for the rates, in both formats: the track's time scale, exact durations, the rate,
// the first frame at 0, one video track, and each format's codec, colour, key frames and layout.

struct RateCase {
  std::string format;
  std::string fps;  // as given on the command line
  double rounded;
  int32_t timescale;
  int64_t frameDur;
  std::string rate;  // as ffprobe reduces it
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.format << " at " << c.fps; }

std::vector<RateCase> rateCases() {
  std::vector<RateCase> cases;
  for (std::string format : {"prores4444", "h264"}) {
    cases.push_back({format, "24", 24, 24000, 1000, "24/1"});
    cases.push_back({format, "23.976", 24, 24000, 1001, "24000/1001"});
    cases.push_back({format, "29.97", 30, 30000, 1001, "30000/1001"});
    cases.push_back({format, "59.94", 60, 60000, 1001, "60000/1001"});
    cases.push_back({format, "12.5", 13, 13000, 1000, "13/1"});
  }
  return cases;
}

class Rates : public WriterSession, public testing::WithParamInterface<RateCase> {};

TEST_P(Rates, ShowInTheFileAsGiven) {
  const RateCase& c = GetParam();
  bool h264 = c.format == "h264";
  auto keyInterval = static_cast<int64_t>(c.rounded * 2);
  // H.264 runs long enough for three key frames.
  int64_t frames = h264 ? 2 * keyInterval + 3 : 5;
  fs::path file = dir / "rates.mov";
  outPath = file.string();
  format = c.format;
  rounded = c.rounded;
  ASSERT_EQ(write(64, 48, frames, c.timescale, c.frameDur, movie::solid({40, 90, 160, 255})), "");

  auto stream = test::probe(file, {"-show_streams"});
  EXPECT_EQ(stream["codec_name"], h264 ? "h264" : "prores");
  EXPECT_EQ(stream["profile"], h264 ? "High" : "4444");
  EXPECT_EQ(stream["codec_tag_string"], h264 ? "avc1" : "ap4h");
  EXPECT_EQ(stream["pix_fmt"], h264 ? "yuv420p" : "yuva444p12le");
  EXPECT_EQ(stream["color_primaries"], "bt709");
  EXPECT_EQ(stream["color_transfer"], "bt709");
  EXPECT_EQ(stream["color_space"], "bt709");
  EXPECT_EQ(stream["color_range"], "tv");
  EXPECT_EQ(stream["time_base"], "1/" + std::to_string(c.timescale));
  EXPECT_EQ(stream["r_frame_rate"], c.rate);
  EXPECT_EQ(stream["avg_frame_rate"], c.rate);
  EXPECT_EQ(stream["nb_frames"], std::to_string(frames));
  EXPECT_EQ(stream["start_pts"], "0");
  EXPECT_EQ(stream["duration_ts"], std::to_string(frames * c.frameDur));

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f",
                static_cast<double>(frames * c.frameDur) / c.timescale);
  auto container = test::probe(file, {"-show_format"});
  EXPECT_EQ(container["nb_streams"], "1");
  EXPECT_EQ(container["start_time"], "0.000000");
  EXPECT_EQ(container["duration"], seconds);
  EXPECT_EQ(container["TAG:major_brand"], h264 ? "isom" : "qt  ");

  // The movie atom before the media data for H.264 only; the colour both in the container
  // (colr) and in the stream (VUI, frame header), the same in each.
  std::string info = mediainfoJson(file);
  EXPECT_NE(info.find(h264 ? "\"IsStreamable\": \"Yes\"" : "\"IsStreamable\": \"No\""),
            std::string::npos);
  for (std::string key : {"colour_primaries", "transfer_characteristics", "matrix_coefficients"}) {
    EXPECT_NE(info.find("\"" + key + "\": \"BT.709\""), std::string::npos) << key;
    EXPECT_NE(info.find("\"" + key + "_Source\": \"Container / Stream\""), std::string::npos)
        << key;
  }

  if (!h264) return;
  test::Outcome listed = test::run({"ffprobe", "-v", "error", "-select_streams", "v",
                                    "-show_entries", "frame=key_frame,pict_type", "-of", "csv=p=0",
                                    file.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<int64_t> keyFrames;
  int bFrames = 0;
  std::istringstream lines(listed.out);
  int64_t index = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.rfind("1,", 0) == 0) keyFrames.push_back(index);
    if (line.find(",B") != std::string::npos) ++bFrames;
    ++index;
  }
  EXPECT_EQ(index, frames);
  // Still pictures hold no change of scene, so x264 starts a group exactly when the limit says.
  EXPECT_EQ(keyFrames, (std::vector<int64_t>{0, keyInterval, 2 * keyInterval}));
  EXPECT_GT(bFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Rates, testing::ValuesIn(rateCases()), [](const auto& info) {
  std::string name = info.param.format + "_" + info.param.fps;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

// ---------------------------------------------------------------------------------------------
// The container follows the format, never the name, and replaces the file that was there.

struct NameCase {
  std::string format;
  std::string name;
  std::string brand;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.format << " as " << c.name; }

class Names : public WriterSession, public testing::WithParamInterface<NameCase> {};

TEST_P(Names, NeverChooseTheContainer) {
  fs::path file = dir / GetParam().name;
  test::writeFile(file, "an old file");
  outPath = file.string();
  format = GetParam().format;
  ASSERT_EQ(write(32, 32, 3, 24000, 1000), "");
  EXPECT_EQ(test::probe(file, {"-show_format"})["TAG:major_brand"], GetParam().brand);
}

INSTANTIATE_TEST_SUITE_P(Table, Names,
                         testing::Values(NameCase{"prores4444", "named.mp4", "qt  "},
                                         NameCase{"h264", "named.mov", "isom"}),
                         [](const auto& info) { return info.param.format; });

TEST_F(WriterSession, ReplacesASymbolicLinkNotItsTarget) {
  fs::path target = dir / "target.txt";
  fs::path link = dir / "out.mp4";
  test::writeFile(target, "keep me");
  fs::create_symlink(target, link);
  outPath = link.string();
  format = "h264";
  ASSERT_EQ(write(32, 32, 3, 24000, 1000), "");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::probe(link, {"-show_streams"})["codec_name"], "h264");
  EXPECT_EQ(test::readFile(target), "keep me");
}

// ---------------------------------------------------------------------------------------------
// Refusals: the exact line and status, and what is left at the path.

std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

struct Refusal {
  std::string name;
  std::string format;
  double rounded;
  int64_t width, height;
  std::string relative;                              // the output, inside the scratch folder
  std::function<void(const fs::path& out)> prepare;  // what is at the output beforehand
  std::string line;  // a regular expression; PATH stands for the output path
  std::function<void(const fs::path& out)> check;  // what must be there afterwards
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class WriterSessionDeathTest : public WriterSession, public testing::WithParamInterface<Refusal> {};

TEST_P(WriterSessionDeathTest, FailsWithItsLine) {
  const Refusal& c = GetParam();
  fs::path out = dir / c.relative;
  c.prepare(out);
  outPath = out.string();
  format = c.format;
  rounded = c.rounded;
  std::string line = c.line;
  if (auto at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, escaped(outPath));
  EXPECT_EXIT(start(c.width, c.height), testing::ExitedWithCode(1), "^" + line + "\n$");
  c.check(out);
}

const auto nothing = [](const fs::path&) {};
const auto oldFile = [](const fs::path& out) { test::writeFile(out, "an old file"); };
const auto gone = [](const fs::path& out) { EXPECT_FALSE(fs::exists(fs::symlink_status(out))); };

INSTANTIATE_TEST_SUITE_P(
    Table, WriterSessionDeathTest,
    testing::Values(
        // A folder named as the output is never removed, nor anything in it.
        Refusal{"Folder", "prores4444", 24, 16, 16, "out.mov",
                [](const fs::path& out) {
                  fs::create_directory(out);
                  test::writeFile(out / "inside", "keep me");
                },
                "can't write PATH: Is a directory",
                [](const fs::path& out) { EXPECT_EQ(test::readFile(out / "inside"), "keep me"); }},
        Refusal{"MissingFolder", "h264", 24, 16, 16, "missing/out.mp4", nothing,
                "can't write PATH: No such file or directory", nothing},
        // Sides beyond what the containers can state.
        Refusal{"ProResTooWide", "prores4444", 24, 70000, 16, "out.mov", oldFile,
                "the encoder refused these settings", gone},
        // A key-frame interval of 0, from a rate that rounds to 0.
        Refusal{"NoKeyFrameInterval", "h264", 0, 16, 16, "out.mp4", oldFile,
                "the encoder refused these settings", gone},
        // x264 takes no picture this wide; the old file is gone all the same.
        Refusal{"H264TooWide", "h264", 24, 20000, 16, "out.mp4", oldFile, "couldn't start: .+",
                gone}),
    [](const auto& info) { return info.param.name; });

}  // namespace
