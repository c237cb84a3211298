// Faults from outside the tool: producers that die, dawdle or write hostile files, outputs that
// cannot be written, signals, and long runs. Each shows the exit status, the one line and what
// is left at the output path; the files are judged by ffprobe.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/png_maker.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// Frame k of a small moving picture, half transparent at the right.
std::string framePng(int k, uint32_t width = 24, uint32_t height = 16) {
  test::PngRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      recipe.samples.insert(recipe.samples.end(), {uint8_t(x * 9 + k * 5), uint8_t(y * 13),
                                                   uint8_t(k * 29), uint8_t(x < width / 2 ? 255 : 128)});
  recipe.level = 1;
  return test::makePng(recipe);
}

std::string framesPng(int count) {
  std::string stream;
  for (int k = 0; k < count; ++k) stream += framePng(k);
  return stream;
}

std::vector<std::string> toolArgs(const std::string& format, const fs::path& out) {
  return {test::toolPath(), "--format", format, "--out", out.string()};
}

std::string frameCount(const fs::path& file) {
  return test::probe(file, {"-select_streams", "v", "-count_packets", "-show_streams"})["nb_read_packets"];
}

bool playable(const fs::path& file) {
  return test::run({"ffprobe", "-v", "error", file.string()}).status == 0;
}

// Waits until the tool's main thread sits in read() on its standard input (/proc/PID/syscall:
// system call 0, first argument 0): every byte written so far has been taken, and every frame
// among them appended.
void waitUntilReadingInput(int pid) {
  for (int tries = 0; tries < 6000; ++tries) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    if (number == "0" && fd == "0x0") return;
    usleep(10000);
  }
  FAIL() << "the tool never came back to reading its input";
}

size_t entries(const fs::path& folder) {
  return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// ---------------------------------------------------------------------------------------------
// The producer is killed at some byte of a three-frame stream. Dying inside a file is the
// mid-frame failure; between files, or inside the signature of the next one, the input simply
// ended (PNG, 5.2: a file begins with 8 signature bytes).

struct DeathCase {
  std::string name;
  int cut;  // bytes delivered, counted back from the end of frame 2 when negative
  int status;
  std::string err;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class ProducerDies : public testing::TestWithParam<DeathCase> {};

TEST_P(ProducerDies, AtAnyByte) {
  const DeathCase& c = GetParam();
  test::ScratchDir dir;
  std::string stream = framesPng(3);
  size_t twoFrames = framePng(0).size() + framePng(1).size();
  size_t cut = c.cut < 0 ? twoFrames - size_t(-c.cut) : twoFrames + size_t(c.cut);
  test::writeFile(dir / "stream.pngs", stream);
  test::writeFile(dir / "clip.mov", "precious");
  test::Outcome o = test::run({"bash", "-c",
                               "{ head -c \"$2\" \"$1\"; kill -KILL $BASHPID; } | "
                               "\"$0\" --format prores4444 --out \"$3\"",
                               test::toolPath(), (dir / "stream.pngs").string(), std::to_string(cut),
                               (dir / "clip.mov").string()});
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(test::readFile(dir / "stream.pngs"), stream);
  if (c.status == 0) {
    EXPECT_EQ(frameCount(dir / "clip.mov"), "2");
  } else {
    EXPECT_NE(test::readFile(dir / "clip.mov"), "precious");
    EXPECT_FALSE(playable(dir / "clip.mov"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProducerDies,
    testing::Values(DeathCase{"InsideImageData", -60, 1, "PNG stream ended mid-frame\n"},
                    DeathCase{"InsideTheLastCrc", -2, 1, "PNG stream ended mid-frame\n"},
                    DeathCase{"BetweenFrames", 0, 0, ""},
                    DeathCase{"InsideTheNextSignature", 5, 0, ""},
                    DeathCase{"AfterTheNextSignature", 8, 1, "PNG stream ended mid-frame\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A producer that writes one byte at a time and stalls between frames makes the same file as
// one that writes everything at once.

class SlowProducer : public testing::TestWithParam<std::string> {};

TEST_P(SlowProducer, MakesTheSameFileAsAFastOne) {
  const std::string& format = GetParam();
  test::ScratchDir dir;
  constexpr int kFrames = 3;
  test::Outcome fast = test::run(toolArgs(format, dir / "fast"), {framesPng(kFrames)});
  ASSERT_EQ(fast.status, 0) << fast.err;

  test::Child slow(toolArgs(format, dir / "slow"));
  for (int k = 0; k < kFrames; ++k) {
    for (char byte : framePng(k)) ASSERT_TRUE(slow.write(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  test::Outcome o = slow.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test::readFile(dir / "slow"), test::readFile(dir / "fast"));
}

INSTANTIATE_TEST_SUITE_P(Formats, SlowProducer, testing::Values("prores4444", "h264"));

// ---------------------------------------------------------------------------------------------
// Outputs that cannot be written. Permission bits do not stop root, so the folder is made
// read-only by a read-only bind mount, and the disk fills up in a small tmpfs; both in a mount
// namespace of the tool's own, where the mounts vanish with it.

std::optional<std::vector<std::string>> mountNamespace() {
  for (std::vector<std::string> unshare : {std::vector<std::string>{"unshare", "-m"},
                                           std::vector<std::string>{"unshare", "-rm"}}) {
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"bash", "-c", "mount -t tmpfs tmpfs /mnt"});
    if (test::run(probe).status == 0) return unshare;
  }
  return std::nullopt;
}

// Runs bash `script` with `args` ($0, $1, ...) in a mount namespace of its own.
std::optional<test::Outcome> runMounted(const std::string& script, const std::vector<std::string>& args,
                                        const std::string& stdinData = "") {
  static const auto unshare = mountNamespace();
  if (!unshare) return std::nullopt;
  std::vector<std::string> argv = *unshare;
  argv.insert(argv.end(), {"bash", "-c", script});
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv, {stdinData});
}

constexpr const char* kNoMounts =
    "neither `unshare -m` nor `unshare -rm` can mount here, and nothing else makes a folder "
    "read-only or a disk full for root";

// The old file cannot be removed there (the removal's failure is ignored), and the writer
// never writes over a file: it says so.
TEST(Output, InAReadOnlyFolderIsRefusedAndTheOldFileKept) {
  test::ScratchDir dir;
  fs::create_directory(dir / "ro");
  test::writeFile(dir / "ro" / "old.mov", "precious");
  for (auto [name, reason] : {std::pair{"old.mov", "File exists"}, {"new.mov", "Read-only file system"}}) {
    fs::path out = dir / "ro" / name;
    auto o = runMounted(
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
        "exec \"$0\" --format prores4444 --out \"$2\"",
        {test::toolPath(), (dir / "ro").string(), out.string()}, framesPng(2));
    if (!o) GTEST_SKIP() << kNoMounts;
    EXPECT_EQ(o->status, 1) << name;
    EXPECT_EQ(o->err, "can't write " + out.string() + ": " + reason + "\n") << name;
  }
  EXPECT_EQ(test::readFile(dir / "ro" / "old.mov"), "precious");
  EXPECT_EQ(entries(dir / "ro"), 1u);
}

TEST(Output, OnAFullDiskFailsAndTouchesNothingElse) {
  test::ScratchDir dir;
  fs::create_directory(dir / "disk");
  // Noise does not compress: 64 frames of 256 x 256 take several megabytes.
  std::string stream;
  uint32_t h = 1;
  for (int k = 0; k < 64; ++k) {
    test::PngRecipe recipe;
    recipe.width = recipe.height = 256;
    for (int i = 0; i < 256 * 256 * 4; ++i) recipe.samples.push_back(uint8_t((h = h * 1664525 + 1013904223) >> 24));
    recipe.level = 0;
    stream += test::makePng(recipe);
  }
  auto o = runMounted(
      "mount -t tmpfs -o size=1m tmpfs \"$1\" && printf keep >\"$1/neighbour\" || exit 99; "
      "\"$0\" --format prores4444 --out \"$1/clip.mov\"; status=$?; "
      "cat \"$1/neighbour\"; ls \"$1\" | tr '\\n' ' '; "
      "ffprobe -v error \"$1/clip.mov\" >/dev/null 2>&1 && echo playable || echo unfinished; "
      "exit $status",
      {test::toolPath(), (dir / "disk").string()}, stream);
  if (!o) GTEST_SKIP() << kNoMounts;
  EXPECT_EQ(o->status, 1);
  EXPECT_THAT(o->err, testing::MatchesRegex("(frame [0-9]+ was refused|couldn't finish the file): "
                                            "No space left on device\n"));
  EXPECT_EQ(o->out, "keepclip.mov neighbour unfinished\n");
}

// The same file as input and output: the old file is unlinked at the first frame and the new
// one created in its place, so standard input goes on reading the old file to its end and the
// output is whole. The file named as the output is replaced, as any output is.
TEST(Output, TheSameFileAsTheInputIsReadWholeThenReplaced) {
  test::ScratchDir dir;
  fs::path file = dir / "frames";
  for (std::string format : {"prores4444", "h264"}) {
    test::writeFile(file, framesPng(5));
    test::Outcome o = test::run({"bash", "-c", "exec \"$0\" --format \"$1\" --out \"$2\" <\"$2\"",
                                 test::toolPath(), format, file.string()});
    EXPECT_EQ(o.status, 0) << format;
    EXPECT_EQ(o.err, "") << format;
    EXPECT_EQ(frameCount(file), "5") << format;
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile files, each the first frame: refused with the frame's line before anything is
// allocated for what they declare, and the output path left alone.

std::string ihdr(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t type = 6,
                 uint8_t compression = 0, uint8_t filter = 0, uint8_t interlace = 0) {
  return test::chunk("IHDR", test::be32(width) + test::be32(height) +
                                 std::string{char(depth), char(type), char(compression),
                                             char(filter), char(interlace)});
}

std::string zlib(const std::string& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

const std::string kSig("\x89PNG\r\n\x1a\n", 8);
const std::string kEnd = test::chunk("IEND", "");

std::string file(const std::string& header, const std::string& raw) {
  return kSig + header + test::chunk("IDAT", zlib(raw)) + kEnd;
}

// A well-framed file whose zlib stream stops halfway, its CRC right.
std::string truncatedIdat(uint8_t type, int channels) {
  std::string raw;
  for (int y = 0; y < 32; ++y) {
    raw += '\1';
    for (int x = 0; x < 32 * channels; ++x) raw += char(x * 7 + y);
  }
  std::string z = zlib(raw);
  return kSig + ihdr(32, 32, 8, type) + test::chunk("IDAT", z.substr(0, z.size() / 2)) + kEnd;
}

struct HostileCase {
  std::string name;
  std::string png;
  std::string err = "frame 1 is not a readable PNG\n";
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, FirstFrameIsRefusedAndTheOutputLeftAlone) {
  const HostileCase& c = GetParam();
  test::ScratchDir dir;
  test::writeFile(dir / "clip.mp4", "precious");
  test::Outcome o = test::run(toolArgs("h264", dir / "clip.mp4"), {c.png + framePng(0)});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(test::readFile(dir / "clip.mp4"), "precious");
}

const std::string kRow(1 + 4, '\0');  // a filter byte and one RGBA pixel

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    testing::Values(
        HostileCase{"Width2p31Minus1", file(ihdr(0x7fffffff, 1), kRow)},
        HostileCase{"Height2p31Minus1", file(ihdr(1, 0x7fffffff), kRow)},
        HostileCase{"BothSides2p31Minus1", file(ihdr(0x7fffffff, 0x7fffffff), kRow)},
        HostileCase{"WidthWithTheTopBitSet", file(ihdr(0x80000000u, 1), kRow)},
        HostileCase{"OnePixelRowOverThePixelLimit", file(ihdr(16384, 16385), kRow)},
        HostileCase{"ZeroWidth", file(ihdr(0, 1), kRow)},
        HostileCase{"BitDepth3", file(ihdr(1, 1, 3, 0), kRow)},
        HostileCase{"ColourType5", file(ihdr(1, 1, 8, 5), kRow)},
        HostileCase{"PaletteOf16Bits", file(ihdr(1, 1, 16, 3), kRow)},
        HostileCase{"CompressionMethod1", file(ihdr(1, 1, 8, 6, 1), kRow)},
        HostileCase{"FilterMethod1", file(ihdr(1, 1, 8, 6, 0, 1), kRow)},
        HostileCase{"InterlaceMethod2", file(ihdr(1, 1, 8, 6, 0, 0, 2), kRow)},
        HostileCase{"HeaderOf12Bytes", kSig + test::chunk("IHDR", ihdr(1, 1).substr(8, 12)) +
                                           test::chunk("IDAT", zlib(kRow)) + kEnd},
        HostileCase{"ImageDataBeforeTheHeader",
                    kSig + test::chunk("IDAT", zlib(kRow)) + ihdr(1, 1) + kEnd},
        HostileCase{"NoImageData", kSig + ihdr(1, 1) + kEnd},
        HostileCase{"PaletteImageWithoutPalette", file(ihdr(1, 1, 8, 3), std::string(2, '\0'))},
        HostileCase{"TruncatedImageDataRgba", truncatedIdat(6, 4)},
        HostileCase{"TruncatedImageDataGrey", truncatedIdat(0, 1)},
        // 64 MiB of zeros in 64 KiB, behind a header that declares one pixel.
        HostileCase{"ZlibBomb", file(ihdr(1, 1), std::string(64 << 20, '\0'))},
        // The splitter trusts the length and waits for 2 GiB that never come.
        HostileCase{"ChunkLengthWithTheTopBitSet",
                    kSig + ihdr(1, 1) + test::be32(0x80000010u) + "tEXt" + "short" + kEnd,
                    "PNG stream ended mid-frame\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// SIGINT and SIGTERM mid-run end the tool at once, by the signal: the file it had begun stays
// unfinished, and nothing else in its folder is touched.

class Signal : public testing::TestWithParam<int> {};

TEST_P(Signal, EndsTheRunAndLeavesTheFileUnfinished) {
  test::ScratchDir dir;
  test::writeFile(dir / "neighbour", "keep");
  test::Child tool(toolArgs("prores4444", dir / "clip.mov"));
  ASSERT_TRUE(tool.write(framesPng(2)));
  waitUntilReadingInput(tool.pid());
  ASSERT_EQ(kill(tool.pid(), GetParam()), 0);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 128 + GetParam());
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(playable(dir / "clip.mov"));
  EXPECT_EQ(test::readFile(dir / "neighbour"), "keep");
  EXPECT_EQ(entries(dir.path()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Signal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

// ---------------------------------------------------------------------------------------------
// A long run: at 1,000 and at 10,000 small frames the tool holds the same open files and
// threads, and (outside the sanitized build, whose allocator keeps freed memory in
// quarantine) about the same resident memory.

struct Usage {
  size_t fds = 0;
  size_t threads = 0;
  long rssKiB = 0;
};

Usage usageOf(int pid) {
  fs::path proc = "/proc/" + std::to_string(pid);
  Usage usage{entries(proc / "fd"), entries(proc / "task"), 0};
  std::ifstream status(proc / "status");
  for (std::string key; status >> key;)
    if (key == "VmRSS:") status >> usage.rssKiB;
  return usage;
}

class LongRun : public testing::TestWithParam<std::string> {};

TEST_P(LongRun, KeepsFilesThreadsAndMemoryFlat) {
  test::ScratchDir dir;
  constexpr int kEvery = 1000, kFrames = 10000;
  std::vector<std::string> frames;
  for (int k = 0; k < 8; ++k) frames.push_back(framePng(k, 32, 32));
  test::Child tool(toolArgs(GetParam(), dir / "clip"));
  std::vector<Usage> seen;
  for (int n = 0; n < kFrames; n += kEvery) {
    std::string batch;
    for (int k = n; k < n + kEvery; ++k) batch += frames[size_t(k) % frames.size()];
    ASSERT_TRUE(tool.write(batch));
    waitUntilReadingInput(tool.pid());
    seen.push_back(usageOf(tool.pid()));
  }
  for (const Usage& u : seen) {
    EXPECT_EQ(u.fds, seen.front().fds);
    EXPECT_EQ(u.threads, seen.front().threads);
  }
#ifndef QUILBO_SANITIZED
  EXPECT_LT(seen.back().rssKiB - seen.front().rssKiB, 16 * 1024)
      << seen.front().rssKiB << " KiB at 1,000 frames, " << seen.back().rssKiB << " KiB at 10,000";
#endif
  test::Outcome o = tool.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(frameCount(dir / "clip"), std::to_string(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Formats, LongRun, testing::Values("prores4444", "h264"));

}  // namespace
