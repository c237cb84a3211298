// The tool from end to end: PNG streams in, files judged by ffprobe and ffmpeg's decoders.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/png_maker.h"
#include "tests/support/process.h"

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

std::string rgbaPng(int width, int height, const std::vector<Rgba>& pixels) {
  test::PngRecipe recipe;
  recipe.width = static_cast<uint32_t>(width);
  recipe.height = static_cast<uint32_t>(height);
  for (Rgba p : pixels) recipe.samples.insert(recipe.samples.end(), {p.r, p.g, p.b, p.a});
  recipe.level = 1;
  return test::makePng(recipe);
}

std::string solidPng(int width, int height, Rgba colour) {
  return rgbaPng(width, height, std::vector<Rgba>(size_t(width) * size_t(height), colour));
}

// A stream of `count` frames, pixel (x, y) of frame k given by `colour`.
std::string sequence(int width, int height, int count,
                     const std::function<Rgba(int k, int x, int y)>& colour) {
  std::string stream;
  for (int k = 0; k < count; ++k) {
    std::vector<Rgba> pixels;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels.push_back(colour(k, x, y));
    stream += rgbaPng(width, height, pixels);
  }
  return stream;
}

// Moving ramps with alpha from 0 to 255 across the picture and an opaque band.
Rgba moving(int k, int x, int y) {
  return {static_cast<uint8_t>(x * 2 + k * 9), static_cast<uint8_t>(y * 3 + 40),
          static_cast<uint8_t>(200 - x - k * 5), static_cast<uint8_t>(y < 8 ? 255 : x * 255 / 95)};
}

uint8_t premultiplied(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

// What the straight-alpha pass gives back for a colour byte drawn premultiplied.
uint8_t straightAgain(uint8_t c, uint8_t a) {
  if (a == 0 || a == 255) return a == 0 ? 0 : c;
  unsigned p = premultiplied(c, a);
  return static_cast<uint8_t>(std::min(255u, (p * 255 + a / 2u) / a));
}

test::Outcome encode(const std::string& format, const std::string& fps,
                     const std::filesystem::path& out, const std::string& stream) {
  return test::runTool({"--format", format, "--fps", fps, "--out", out.string()}, {stream});
}

void expectSilentSuccess(const test::Outcome& o) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
}

struct TimingCase {
  std::string format;
  std::string fps;
  std::string timeBase;
  std::string frameRate;
  int frameDur;
};

class Timing : public testing::TestWithParam<TimingCase> {};

TEST_P(Timing, EveryFrameLastsOneFrameDuration) {
  const TimingCase& c = GetParam();
  test::ScratchDir dir;
  auto out = dir / "clip";
  for (int frames : {1, 5}) {
    expectSilentSuccess(encode(c.format, c.fps, out, sequence(32, 16, frames, moving)));
    auto s = test::probe(out, {"-select_streams", "v", "-count_frames", "-show_streams"});
    EXPECT_EQ(s["time_base"], c.timeBase);
    EXPECT_EQ(s["r_frame_rate"], c.frameRate);
    EXPECT_EQ(s["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(s["start_pts"], "0");
    EXPECT_EQ(s["duration_ts"], std::to_string(frames * c.frameDur));
    // Frame k presented at k × frameDur ...
    std::vector<long> pts;
    std::istringstream lines(
        test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                   "-of", "csv=p=0", out.string()})
            .out);
    for (std::string line; std::getline(lines, line);) pts.push_back(std::stol(line));
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), size_t(frames));
    for (int k = 0; k < frames; ++k) EXPECT_EQ(pts[k], long{k} * c.frameDur) << "frame " << k;
    // ... and lasting frameDur: the sample table holds one run of equal durations
    // (ISO/IEC 14496-12, 8.6.1.2).
    std::string atoms = test::run({"mediainfo", "--Details=1", out.string()}).out;
    EXPECT_THAT(atoms, testing::ContainsRegex("Sample Count: +" + std::to_string(frames) + " "));
    EXPECT_THAT(atoms,
                testing::ContainsRegex("Sample Duration: +" + std::to_string(c.frameDur) + " "));
    EXPECT_THAT(
        atoms, testing::ContainsRegex("Name: +stts\n[^\n]*\n[^\n]*\n[^\n]*Number of entries: +1 "));
  }
}

// Each packet's duration as ffprobe reads it from `file`'s first video stream.
std::vector<std::string> packetDurations(const std::filesystem::path& file) {
  std::vector<std::string> durations;
  std::istringstream lines(
      test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                 "packet=duration", "-of", "csv=p=0", file.string()})
          .out);
  for (std::string line; std::getline(lines, line);) durations.push_back(line);
  return durations;
}

// What players read besides the sample table: each packet's duration, the field order, and for
// H.264 the stream's own clock (Annex E, VUI timing), which an elementary stream taken out of
// the MP4 keeps.
TEST_P(Timing, PlayersReadTheRateAndAProgressivePicture) {
  const TimingCase& c = GetParam();
  test::ScratchDir dir;
  auto out = dir / "clip";
  expectSilentSuccess(encode(c.format, c.fps, out, sequence(32, 16, 5, moving)));
  EXPECT_EQ(packetDurations(out), std::vector<std::string>(5, std::to_string(c.frameDur)));
  EXPECT_EQ(test::probe(out, {"-select_streams", "v", "-show_streams"})["field_order"],
            "progressive");
  if (c.format != "h264") return;

  auto annexB = dir / "clip.h264";
  ASSERT_EQ(test::run({"ffmpeg", "-v", "error", "-i", out.string(), "-c", "copy", "-bsf:v",
                       "h264_mp4toannexb", "-f", "h264", annexB.string()})
                .status,
            0);
  EXPECT_EQ(test::probe(annexB, {"-show_streams"})["r_frame_rate"], c.frameRate);
  // The sequence parameter set's timing fields, as ffmpeg's header tracer prints them.
  std::string trace = test::run({"ffmpeg", "-v", "trace", "-i", annexB.string(), "-c", "copy",
                                 "-bsf:v", "trace_headers", "-f", "null", "-"})
                          .err;
  auto field = [&](const std::string& name) {
    std::smatch m;
    return std::regex_search(trace, m, std::regex(" " + name + " +[01]+ = ([0-9]+)\n")) ? m[1].str()
                                                                                        : "";
  };
  auto [num, den] = std::pair{std::stol(c.frameRate),
                              std::stol(c.frameRate.substr(c.frameRate.find('/') + 1))};
  EXPECT_EQ(field("num_units_in_tick"), std::to_string(den));
  EXPECT_EQ(field("time_scale"), std::to_string(2 * num));  // two ticks a frame: one a field
  EXPECT_EQ(field("fixed_frame_rate_flag"), "1");
}

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.format << " at " << c.fps; }

INSTANTIATE_TEST_SUITE_P(
    Rates, Timing,
    testing::Values(TimingCase{"h264", "24", "1/24000", "24/1", 1000},
                    TimingCase{"prores4444", "24", "1/24000", "24/1", 1000},
                    TimingCase{"h264", "29.97", "1/30000", "30000/1001", 1001},
                    TimingCase{"prores4444", "29.97", "1/30000", "30000/1001", 1001},
                    TimingCase{"prores4444", "23.976", "1/24000", "24000/1001", 1001},
                    TimingCase{"h264", "59.94", "1/60000", "60000/1001", 1001},
                    TimingCase{"h264", "12.5", "1/13000", "13/1", 1000}),
    [](const auto& info) {
      // prores4444At29_97
      std::string fps = info.param.fps;
      std::replace(fps.begin(), fps.end(), '.', '_');
      return info.param.format + "At" + fps;
    });

constexpr int kW = 96, kH = 64, kFrames = 4;

TEST(Pixels, ProResKeepsStraightColourAndAlpha) {
  test::ScratchDir dir;
  auto out = dir / "clip.mov";
  expectSilentSuccess(encode("prores4444", "24", out, sequence(kW, kH, kFrames, moving)));
  std::string rgba = test::decode(out, "rgba");
  ASSERT_EQ(rgba.size(), size_t{kW} * kH * 4 * kFrames);
  int worst = 0, worstAlpha = 0;
  for (int k = 0; k < kFrames; ++k)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        Rgba want = moving(k, x, y);
        const auto* got = reinterpret_cast<const uint8_t*>(rgba.data()) +
                          ((k * kH + y) * kW + x) * 4;
        worstAlpha = std::max(worstAlpha, std::abs(got[3] - want.a));
        // Colour under very low alpha carries little information once premultiplied.
        if (want.a < 32) continue;
        uint8_t expect[3] = {straightAgain(want.r, want.a), straightAgain(want.g, want.a),
                             straightAgain(want.b, want.a)};
        for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(got[i] - expect[i]));
      }
  EXPECT_LE(worstAlpha, 1);
  EXPECT_LE(worst, 3);
}

TEST(Pixels, H264IsColourPremultipliedOverBlack) {
  test::ScratchDir dir;
  auto out = dir / "clip.mp4";
  expectSilentSuccess(encode("h264", "24", out, sequence(kW, kH, kFrames, moving)));
  std::string rgb = test::decode(out, "rgb24");
  ASSERT_EQ(rgb.size(), size_t{kW} * kH * 3 * kFrames);
  double squares = 0;
  for (int k = 0; k < kFrames; ++k)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        Rgba want = moving(k, x, y);
        const auto* got = reinterpret_cast<const uint8_t*>(rgb.data()) +
                          ((k * kH + y) * kW + x) * 3;
        uint8_t expect[3] = {premultiplied(want.r, want.a), premultiplied(want.g, want.a),
                             premultiplied(want.b, want.a)};
        for (int i = 0; i < 3; ++i) squares += std::pow(got[i] - expect[i], 2);
      }
  double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (rgb.size())));
  EXPECT_GE(psnr, 40.0);
}

// Every alpha value, one per column, comes back exactly through ffmpeg's ProRes decoder.
TEST(Pixels, ProResKeepsEveryAlphaValue) {
  test::ScratchDir dir;
  auto out = dir / "alpha.mov";
  expectSilentSuccess(encode("prores4444", "24", out, sequence(256, 2, 1, [](int, int x, int) {
                               return Rgba{200, 100, 50, static_cast<uint8_t>(x)};
                             })));
  std::string rgba = test::decode(out, "rgba");
  ASSERT_EQ(rgba.size(), size_t{256} * 2 * 4);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) EXPECT_EQ(uint8_t(rgba[(y * 256 + x) * 4 + 3]), x) << "row " << y;
}

// H.264 without chroma location information is read as chroma sample location type 0 (ITU-T
// H.264 Annex E, E.2.1): chroma sample i sits on luma column 2i. A sharp edge between two
// colours, judged in the decoded chroma planes, mixes into only the sample whose column
// neighbours reach across it: a quarter of the right colour where the edge starts at an odd
// column (2i + 1), three quarters where it starts at an even one (2i).
TEST(Pixels, H264ChromaSitsOnTheEvenColumns) {
  constexpr int kWidth = 32, kHeight = 4;
  for (int edge : {15, 16}) {
    test::ScratchDir dir;
    auto out = dir / "edge.mp4";
    expectSilentSuccess(
        encode("h264", "24", out, sequence(kWidth, kHeight, 1, [&](int, int x, int) {
                 return x < edge ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
               })));
    std::string yuv = test::decode(out, "yuv420p");
    ASSERT_EQ(yuv.size(), size_t{kWidth} * kHeight * 3 / 2);
    const int mixed = edge / 2;  // the one chroma sample whose taps straddle the edge
    const double share = edge % 2 ? 0.25 : 0.75;
    for (int plane = 0; plane < 2; ++plane)
      for (int j = 0; j < kHeight / 2; ++j) {
        auto sample = [&](int i) {
          return double(
              uint8_t(yuv[kWidth * kHeight + (plane * kHeight / 2 + j) * kWidth / 2 + i]));
        };
        const double left = sample(0), right = sample(kWidth / 2 - 1);
        ASSERT_GT(std::abs(right - left), 100);
        for (int i = mixed - 2; i <= mixed + 2; ++i) {
          const double want = i < mixed ? 0 : i > mixed ? 1 : share;
          EXPECT_NEAR((sample(i) - left) / (right - left), want, 0.04)
              << "edge at " << edge << ", plane " << plane << ", sample " << i << "," << j;
        }
      }
  }
}

TEST(Pixels, FullyTransparentFramesAreBlackAndClear) {
  test::ScratchDir dir;
  std::string clear = sequence(32, 32, 2, [](int, int x, int) {
    return Rgba{static_cast<uint8_t>(x * 8), 200, 50, 0};
  });
  expectSilentSuccess(encode("prores4444", "24", dir / "a.mov", clear));
  for (char byte : test::decode(dir / "a.mov", "rgba")) EXPECT_LE(uint8_t(byte), 1);
  expectSilentSuccess(encode("h264", "24", dir / "a.mp4", clear));
  for (char byte : test::decode(dir / "a.mp4", "rgb24")) EXPECT_LE(uint8_t(byte), 2);
}

// A PNG-framed file that no decoder reads: its header chunk is cut short.
std::string unreadablePng() {
  std::string good = solidPng(4, 4, {1, 2, 3, 255});
  std::string bad = good.substr(0, 8);
  bad += std::string("\0\0\0\2IHDR\0\0\0\0\0\0", 14);
  return bad + good.substr(33);  // the rest of the chunks
}

struct FailureCase {
  std::string name;
  std::string stream;
  std::string err;
  int kept;  // frames in the finished file; 0: the old file is left alone
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, SaysWhyAndLeavesTheOutputAsDocumented) {
  const FailureCase& c = GetParam();
  for (std::string format : {"prores4444", "h264"}) {
    test::ScratchDir dir;
    auto out = dir / "clip";
    test::writeFile(out, "precious");
    test::Outcome o = encode(format, "24", out, c.stream);
    EXPECT_EQ(o.err, c.err) << format;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (c.kept > 0) {
      // Finished with every frame before the one that failed.
      EXPECT_EQ(test::probe(out, {"-count_frames", "-show_streams"})["nb_read_frames"],
                std::to_string(c.kept))
          << format;
    } else {
      EXPECT_EQ(test::readFile(out), "precious") << format;
    }
  }
}

std::string frame(int width = 16, int height = 16) {
  return solidPng(width, height, {9, 99, 199, 128});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    testing::Values(FailureCase{"EmptyInput", "", "no frames were received\n", 0},
                    FailureCase{"UnreadableFirstFrame", unreadablePng(),
                                "frame 1 is not a readable PNG\n", 0},
                    FailureCase{"UnreadableSecondFrame", frame() + unreadablePng(),
                                "frame 2 is not a readable PNG\n", 1},
                    FailureCase{"ThirdFrameOfAnotherSize", frame() + frame() + frame(16, 18),
                                "frame 3 changed size\n", 2},
                    FailureCase{"EightStrayBytes", frame() + std::string(8, 'x'),
                                "input is not a PNG stream\n", 1},
                    FailureCase{"EndsMidFrame", frame() + frame().substr(0, 40),
                                "PNG stream ended mid-frame\n", 1}),
    [](const auto& info) { return info.param.name; });

TEST(Stream, FewStrayBytesAtTheEndAreDropped) {
  test::ScratchDir dir;
  expectSilentSuccess(encode("h264", "24", dir / "a.mp4", frame() + frame() + "xyz"));
  EXPECT_EQ(test::probe(dir / "a.mp4", {"-count_frames", "-show_streams"})["nb_read_frames"], "2");
}

TEST(Stream, SlowAndFastProducersGiveTheSameFile) {
  test::ScratchDir dir;
  std::string stream = sequence(24, 16, 3, moving);
  expectSilentSuccess(encode("prores4444", "24", dir / "fast.mov", stream));
  test::Outcome slow = test::runTool(
      {"--format", "prores4444", "--out", (dir / "slow.mov").string()}, {stream, 1});
  expectSilentSuccess(slow);
  EXPECT_EQ(test::readFile(dir / "fast.mov"), test::readFile(dir / "slow.mov"));
}

// The decoder's route trace, asked for on standard error, reaches the tool's standard error: a
// line per frame, and the file as without it.
TEST(Stream, RouteTraceReachesStandardError) {
  test::ScratchDir dir;
  test::Outcome traced = test::run({"env", "QUILBO_TRACE_ROUTES=stderr", test::toolPath(),
                                    "--format", "h264", "--out", (dir / "a.mp4").string()},
                                   {frame() + frame()});
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_THAT(traced.err, testing::MatchesRegex("(png [^\n]*: fast\n){2}"));
  EXPECT_EQ(test::probe(dir / "a.mp4", {"-count_frames", "-show_streams"})["nb_read_frames"], "2");
}

// Runs the tool with a file-size limit and SIGXFSZ ignored, so that writes past the limit fail
// with EFBIG instead of killing the process.
test::Outcome encodeLimited(size_t limit, const std::filesystem::path& out,
                            const std::string& stream) {
  return test::run({"prlimit", "--fsize=" + std::to_string(limit), "bash", "-c",
                    "trap '' XFSZ; exec \"$0\" \"$@\"", test::toolPath(), "--format", "prores4444",
                    "--out", out.string()},
                   {stream});
}

TEST(Writer, FailingToFinishIsReported) {
  test::ScratchDir dir;
  std::string stream = sequence(64, 64, 3, moving);
  expectSilentSuccess(encode("prores4444", "24", dir / "whole.mov", stream));
  size_t whole = test::readFile(dir / "whole.mov").size();
  // Every frame fits; the index written at the end does not.
  test::Outcome o = encodeLimited(whole - 1, dir / "cut.mov", stream);
  EXPECT_EQ(o.err, "couldn't finish the file: File too large\n");
  EXPECT_EQ(o.status, 1);
}

TEST(Writer, FailingMidRunEndsTheRunInsteadOfWaiting) {
  test::ScratchDir dir;
  std::string stream = sequence(256, 256, 40, [](int k, int x, int y) {
    uint32_t h = static_cast<uint32_t>(k * 7919 + x * 104729 + y * 1299709) * 2654435761u;
    return Rgba{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                static_cast<uint8_t>(h >> 8), 255};
  });
  test::Outcome o = encodeLimited(64 * 1024, dir / "cut.mov", stream);
  EXPECT_THAT(o.err, testing::MatchesRegex("frame [0-9]+ was refused: File too large\n"));
  EXPECT_EQ(o.status, 1);
}

}  // namespace
