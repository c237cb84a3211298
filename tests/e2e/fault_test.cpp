// Faults from outside the tool: producers that die, dawdle or write hostile files, inputs that
// fail, outputs that cannot be written or are moved, signals, closed or limited standard streams
// and resources, and long runs. Each shows the exit status, the one line and what is left at the
// output path; the files are judged by ffprobe and ffmpeg's decoders.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
      recipe.samples.insert(recipe.samples.end(),
                            {uint8_t(x * 9 + k * 5), uint8_t(y * 13), uint8_t(k * 29),
                             uint8_t(x < width / 2 ? 255 : 128)});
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
  return test::probe(
      file, {"-select_streams", "v", "-count_packets", "-show_streams"})["nb_read_packets"];
}

bool playable(const fs::path& file) {
  return test::run({"ffprobe", "-v", "error", file.string()}).status == 0;
}

// Blocks until the kernel reports one of `events` (inotify) on `path`, a file or a folder's
// files: a write to it (IN_MODIFY), or its closing after writing (IN_CLOSE_WRITE). Made before
// what it waits for can happen.
class FileWatch {
 public:
  FileWatch(const fs::path& path, uint32_t events) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), events), 0);
  }
  ~FileWatch() { close(fd_); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  void wait() {
    alignas(inotify_event) char events[4096];
    while (read(fd_, events, sizeof events) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

// `count` frames of noise, `width` x `height`, stored: noise does not compress.
std::vector<std::string> noisePngs(uint32_t width, uint32_t height, int count, uint32_t seed) {
  std::vector<std::string> frames;
  uint32_t h = seed;
  for (int k = 0; k < count; ++k) {
    test::PngRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    for (uint32_t i = 0; i < width * height * 4; ++i)
      recipe.samples.push_back(uint8_t((h = h * 1664525 + 1013904223) >> 24));
    recipe.level = 0;
    frames.push_back(test::makePng(recipe));
  }
  return frames;
}

// Returns once the tool waits for more input with everything written so far taken: each frame
// among it decoded, and appended and encoded or held among the frames in flight, every thread at
// rest. The tool keeps no timer of its own, so a quiet spell of 20 ms is rest.
void waitUntilReadingInput(const test::Child& tool, int input) {
  test::waitUntilIdle(tool.pid(), input, 20);
}

void waitUntilReadingInput(const test::Child& tool) { waitUntilReadingInput(tool, tool.input()); }

// ffmpeg decodes every frame of `file` without a word.
bool decodesCleanly(const fs::path& file) {
  test::Outcome o = test::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return o.status == 0 && o.err.empty();
}

size_t entries(const fs::path& folder) {
  return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// ---------------------------------------------------------------------------------------------
// The producer is killed at some byte of a three-frame stream. Dying inside a file is the
// mid-frame failure; between files, or inside the signature of the next one, the input simply
// ended (PNG, 5.2: a file begins with 8 signature bytes). Either way the frames that arrived
// whole are kept.

struct DeathCase {
  std::string name;
  int cut;  // bytes delivered, counted back from the end of frame 2 when negative
  int status;
  std::string err;
  std::string kept;  // frames in the file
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
                               test::toolPath(), (dir / "stream.pngs").string(),
                               std::to_string(cut), (dir / "clip.mov").string()});
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(test::readFile(dir / "stream.pngs"), stream);
  // Mid-frame too, the file is finished with the frames that arrived whole.
  EXPECT_EQ(frameCount(dir / "clip.mov"), c.kept);
  EXPECT_TRUE(decodesCleanly(dir / "clip.mov"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProducerDies,
    testing::Values(DeathCase{"InsideImageData", -60, 1, "PNG stream ended mid-frame\n", "1"},
                    DeathCase{"InsideTheLastCrc", -2, 1, "PNG stream ended mid-frame\n", "1"},
                    DeathCase{"BetweenFrames", 0, 0, "", "2"},
                    DeathCase{"InsideTheNextSignature", 5, 0, "", "2"},
                    DeathCase{"AfterTheNextSignature", 8, 1, "PNG stream ended mid-frame\n", "2"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A producer that writes one byte at a time and stalls between frames, until the tool has taken
// all it wrote, makes the same file as one that writes everything at once.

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
    waitUntilReadingInput(slow);
  }
  test::Outcome o = slow.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test::readFile(dir / "slow"), test::readFile(dir / "fast"));
}

std::string formatName(const testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Formats, SlowProducer, testing::Values("prores4444", "h264"), formatName);

// ---------------------------------------------------------------------------------------------
// Outputs that cannot be written. Permission bits do not stop root, so the folder is made
// read-only by a read-only bind mount, and the disk fills up in a small tmpfs; both in a mount
// namespace of the tool's own, where the mounts vanish with it.

std::optional<std::vector<std::string>> mountNamespace() {
  for (std::vector<std::string> unshare :
       {std::vector<std::string>{"unshare", "-m"}, std::vector<std::string>{"unshare", "-rm"}}) {
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"bash", "-c", "mount -t tmpfs tmpfs /mnt"});
    if (test::run(probe).status == 0) return unshare;
  }
  return std::nullopt;
}

// Runs bash `script` with `args` ($0, $1, ...) in a mount namespace of its own.
std::optional<test::Outcome> runMounted(const std::string& script,
                                        const std::vector<std::string>& args,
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

// An old file that cannot be removed there is refused for the removal's reason, as a new file is.
TEST(Output, InAReadOnlyFolderIsRefusedAndTheOldFileKept) {
  test::ScratchDir dir;
  fs::create_directory(dir / "ro");
  test::writeFile(dir / "ro" / "old.mov", "precious");
  for (std::string name : {"old.mov", "new.mov"}) {
    fs::path out = dir / "ro" / name;
    auto o = runMounted(
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
        "exec \"$0\" --format prores4444 --out \"$2\"",
        {test::toolPath(), (dir / "ro").string(), out.string()}, framesPng(2));
    if (!o) GTEST_SKIP() << kNoMounts;
    EXPECT_EQ(o->status, 1) << name;
    EXPECT_EQ(o->err, "can't write " + out.string() + ": Read-only file system\n") << name;
  }
  EXPECT_EQ(test::readFile(dir / "ro" / "old.mov"), "precious");
  EXPECT_EQ(entries(dir / "ro"), 1u);
}

// 64 frames of 256 x 256 noise: several megabytes.
std::string noiseFrames() {
  std::string stream;
  for (const std::string& frame : noisePngs(256, 256, 64, 1)) stream += frame;
  return stream;
}

TEST(Output, OnAFullDiskFailsAndTouchesNothingElse) {
  test::ScratchDir dir;
  fs::create_directory(dir / "disk");
  std::string stream = noiseFrames();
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
        // 2 GiB more than a one-pixel frame may hold: refused at once, never waited for.
        HostileCase{"ChunkLengthWithTheTopBitSet",
                    kSig + ihdr(1, 1) + test::be32(0x80000010u) + "tEXt" + "short" + kEnd}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP mid-run stop the tool at the next frame boundary: the file is
// finished with the frames appended, and nothing else in its folder is touched.

struct SignalCase {
  int number;
  std::string name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signal : public testing::TestWithParam<SignalCase> {};

void expectFinishedAfter(const SignalCase& signal) {
  test::ScratchDir dir;
  test::writeFile(dir / "neighbour", "keep");
  test::Child tool(toolArgs("prores4444", dir / "clip.mov"));
  ASSERT_TRUE(tool.write(framesPng(2)));
  waitUntilReadingInput(tool);
  ASSERT_EQ(kill(tool.pid(), signal.number), 0);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "interrupted by " + signal.name + " after 2 frames\n");
  EXPECT_EQ(frameCount(dir / "clip.mov"), "2");
  EXPECT_TRUE(decodesCleanly(dir / "clip.mov"));
  EXPECT_EQ(test::readFile(dir / "neighbour"), "keep");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST_P(Signal, FinishesTheFileWithTheFramesAppended) { expectFinishedAfter(GetParam()); }

// The handler runs on whichever thread takes the signal and wakes the main thread, which then
// starts the finish; a handler that looked only afterwards at whether a finish was under way took
// the finish its own signal had asked for as one the signal came during, and ended the tool with
// the file unfinished, about one run in twenty-five. Run many times to give that race its chance.
TEST(SignalMidRun, FinishesTheFileRunAfterRun) {
  for (int run = 0; run < 25 && !testing::Test::HasFailure(); ++run)
    expectFinishedAfter({SIGTERM, "SIGTERM"});
}

// Before the first frame there is no file to finish: the output path is left as it was.
TEST_P(Signal, BeforeTheFirstFrameLeavesTheOutputAlone) {
  test::ScratchDir dir;
  test::writeFile(dir / "clip.mov", "precious");
  test::Child tool(toolArgs("prores4444", dir / "clip.mov"));
  ASSERT_TRUE(tool.write(framePng(0).substr(0, 100)));
  waitUntilReadingInput(tool);
  ASSERT_EQ(kill(tool.pid(), GetParam().number), 0);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "interrupted by " + GetParam().name + " after 0 frames\n");
  EXPECT_EQ(test::readFile(dir / "clip.mov"), "precious");
}

INSTANTIATE_TEST_SUITE_P(Signals, Signal,
                         testing::Values(SignalCase{SIGINT, "SIGINT"},
                                         SignalCase{SIGTERM, "SIGTERM"},
                                         SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return info.param.name; });

// A second signal while the file is finished ends the tool at once, by exit and not by the
// signal: H.264 holds dozens of frames of noise in its look-ahead, which take a while to drain.
// With the tool at rest, the file is written to again only once the finish drains them.
TEST(SecondSignal, DuringTheFinishEndsTheToolAtOnce) {
  test::ScratchDir dir;
  const std::vector<std::string> noise = noisePngs(640, 360, 4, 7);
  test::Child tool(toolArgs("h264", dir / "clip.mp4"));
  for (int k = 0; k < 60; ++k) ASSERT_TRUE(tool.write(noise[size_t(k) % noise.size()]));
  waitUntilReadingInput(tool);
  FileWatch written(dir / "clip.mp4", IN_MODIFY | IN_CLOSE_WRITE);
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  written.wait();
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "interrupted by SIGINT after 60 frames\n");
  EXPECT_FALSE(playable(dir / "clip.mp4"));
}

// ---------------------------------------------------------------------------------------------
// Inputs that fail. A read error is never taken for the end of the input: the frames before it
// are kept and the error is said. A non-blocking input is waited for.

// A connected pair of TCP sockets on the loopback interface: the producer's end and the tool's.
std::pair<int, int> tcpPair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int producer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(producer, reinterpret_cast<sockaddr*>(&address), size), 0);
  int tool = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return {producer, tool};
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    at += size_t(w);
  }
  return true;
}

TEST(Input, AResetConnectionIsAReadErrorAndTheFramesBeforeItAreKept) {
  test::ScratchDir dir;
  auto [producer, input] = tcpPair();
  test::Child tool(toolArgs("h264", dir / "clip.mp4"), input);
  ASSERT_TRUE(writeAll(producer, framesPng(2)));
  // Every byte acknowledged, so none is still on its way to the tool's end.
  for (int unacked = 1; unacked > 0; usleep(1000))
    ASSERT_EQ(ioctl(producer, SIOCOUTQ, &unacked), 0);
  waitUntilReadingInput(tool, input);
  close(input);
  // Closing with a zero linger time resets the connection (RST) instead of ending it (FIN).
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(producer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(producer);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "can't read the input: Connection reset by peer\n");
  EXPECT_EQ(frameCount(dir / "clip.mp4"), "2");
  EXPECT_TRUE(decodesCleanly(dir / "clip.mp4"));
}

TEST(Input, ANonBlockingPipeIsWaitedFor) {
  test::ScratchDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  test::Child tool(toolArgs("prores4444", dir / "clip.mov"), fds[0]);
  close(fds[0]);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(writeAll(fds[1], framePng(k)));
    waitUntilReadingInput(tool, fds[1]);
  }
  close(fds[1]);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(frameCount(dir / "clip.mov"), "3");
}

// A frame of another size at frame 6: frames 1 to 5 are finished as they would have been alone.
TEST(Input, AFrameOfAnotherSizeKeepsTheFramesBeforeIt) {
  for (std::string format : {"prores4444", "h264"}) {
    test::ScratchDir dir;
    ASSERT_EQ(test::run(toolArgs(format, dir / "five"), {framesPng(5)}).status, 0);
    test::Outcome o = test::run(toolArgs(format, dir / "clip"),
                                {framesPng(5) + framePng(5, 32, 16)});
    EXPECT_EQ(o.status, 1) << format;
    EXPECT_EQ(o.err, "frame 6 changed size\n") << format;
    EXPECT_EQ(frameCount(dir / "clip"), "5") << format;
    EXPECT_TRUE(decodesCleanly(dir / "clip")) << format;
    EXPECT_EQ(test::decode(dir / "clip", "rgba"), test::decode(dir / "five", "rgba")) << format;
  }
}

// A frame that never ends is refused once it holds more than its header allows: without a header
// at once, behind a one-pixel header after 64 MiB of other chunks.
TEST(Input, AFrameThatNeverEndsIsRefused) {
  std::string text = test::chunk("tEXt", std::string("k\0", 2) + std::string(65536, 'v'));
  for (auto [name, start, more] : {std::tuple{"zeros", kSig, std::string(65536, '\0')},
                                   std::tuple{"text chunks", kSig + ihdr(1, 1), text}}) {
    test::ScratchDir dir;
    test::Child tool(toolArgs("h264", dir / "clip.mp4"));
    bool reading = tool.write(start);
    // 256 MiB at most: far beyond the bound, and a limit should the tool go on reading.
    for (int k = 0; reading && k < 4096; ++k) reading = tool.write(more);
    EXPECT_FALSE(reading) << name;
    test::Outcome o = tool.finish(30);
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.err, "frame 1 is not a readable PNG\n") << name;
    EXPECT_FALSE(fs::exists(dir / "clip.mp4")) << name;
  }
}

// How to run the tool as someone whom permission bits and process limits bind: the caller, or
// for root, whom neither binds, the user nobody, with a copy of the tool in `dir`, which is then
// opened to all. The build may lie where nobody cannot go (root's home is mode 700), so `dir`
// is made under /tmp. Nullopt for root on a system without that user.
struct BoundUser {
  std::vector<std::string> prefix;  // the command line's start, before the program
  std::string tool;
};

std::optional<BoundUser> boundUser(const test::ScratchDir& dir) {
  if (geteuid() != 0) return BoundUser{{}, test::toolPath()};
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return std::nullopt;
  fs::permissions(dir.path(), fs::perms::all);
  fs::copy_file(test::toolPath(), dir / "quilbo-encode");
  return BoundUser{{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"},
                   (dir / "quilbo-encode").string()};
}

constexpr const char* kNoBoundUser =
    "running as root, and no user nobody to run the tool as: permission bits and process limits "
    "do not bind root";

// ---------------------------------------------------------------------------------------------
// Standard streams and resources: always one line where standard error can take it, exit
// status 1, never a death by a signal.

// Runs the tool with empty input and standard error a pipe whose reading end is closed.
int statusWithStderrUnread(const std::vector<std::string>& args) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return -1;
  close(err[0]);
  int status = test::statusWithStandardError(args, err[1]);
  close(err[1]);
  return status;
}

TEST(Streams, AStandardErrorNobodyReadsGivesStatus1) {
  test::ScratchDir dir;
  EXPECT_EQ(statusWithStderrUnread(toolArgs("h264", dir / "clip.mp4")), 1);
}

// With standard error closed, the file created would take descriptor 2, and the line would go
// into the video.
TEST(Streams, AClosedStandardErrorNeverBecomesTheOutput) {
  test::ScratchDir dir;
  fs::path out = dir / "clip.mp4";
  test::Outcome o = test::run(
      {"bash", "-c", "exec \"$0\" --format h264 --out \"$1\" 2>&-", test::toolPath(), out.string()},
      {framesPng(2) + std::string(8, 'x')});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(frameCount(out), "2");
  EXPECT_EQ(test::readFile(out).find("input is not a PNG stream"), std::string::npos);
}

TEST(Streams, ControlCharactersInAPathAreEscaped) {
  test::ScratchDir dir;
  fs::path out = dir / "new\nline\ttab\x01" / "clip.mp4";
  test::Outcome o = test::run(toolArgs("h264", out), {framesPng(1)});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "can't write " + dir.path().string() +
                       "/new\\nline\\ttab\\x01/clip.mp4: No such file or directory\n");
}

// The shell sets the limit and no trap: SIGXFSZ would end the tool without a word.
TEST(Limits, AFileSizeLimitIsAWriteError) {
  test::ScratchDir dir;
  test::Outcome o = test::run(
      {"bash", "-c", "ulimit -f 256; exec \"$0\" --format prores4444 --out \"$1\"",
       test::toolPath(), (dir / "clip.mov").string()},
      {noiseFrames()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::MatchesRegex("(frame [0-9]+ was refused|couldn't finish the file): "
                                           "File too large\n"));
}

TEST(Limits, NoThreadForTheWriterIsSaid) {
  test::ScratchDir dir("/tmp");
  auto user = boundUser(dir);
  if (!user) GTEST_SKIP() << kNoBoundUser;
  std::vector<std::string> argv = user->prefix;
  argv.insert(argv.end(), {"prlimit", "--nproc=1", user->tool, "--format", "h264", "--out",
                           (dir / "clip.mp4").string()});
  test::Outcome o = test::run(argv, {framesPng(2)});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "couldn't start: Resource temporarily unavailable\n");
  EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
}

#ifndef QUILBO_SANITIZED
// Under a limit on its address space (which the sanitizers' shadow memory alone exceeds), a frame
// that may be large but outgrows the memory left ends with the out-of-memory line and nothing
// from the libraries.
TEST(Limits, MemoryRunningOutIsSaidInOneLine) {
  test::ScratchDir dir;
  test::Child tool({"prlimit", "--as=" + std::to_string(size_t{1} << 30), test::toolPath(),
                    "--format", "h264", "--out", (dir / "clip.mp4").string()});
  std::string text = test::chunk("tEXt", std::string("k\0", 2) + std::string(1 << 20, 'v'));
  bool reading = tool.write(kSig + ihdr(16384, 16384, 16));
  for (int k = 0; reading && k < 4096; ++k) reading = tool.write(text);
  EXPECT_FALSE(reading);
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "out of memory for a frame\n");
}

// x264 says so itself when its memory runs out ("x264 [error]: malloc of size ... failed"); its
// words never reach the caller, only one of the tool's own lines. Where the memory runs out
// depends on how many threads x264 and the tool make, so the tool runs on one CPU, where x264
// starts and fails while it encodes.
TEST(Limits, LibrariesNeverWriteToStandardError) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  test::ScratchDir dir;
  test::PngRecipe recipe;
  recipe.width = 1920;
  recipe.height = 1080;
  recipe.samples.assign(size_t{1920} * 1080 * 4, 128);
  recipe.level = 1;
  test::Outcome o = test::run(
      {"taskset", "-c", std::to_string(cpu), "prlimit", "--as=" + std::to_string(size_t{256} << 20),
       test::toolPath(), "--format", "h264", "--out", (dir / "clip.mp4").string()},
      {test::makePng(recipe)});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::MatchesRegex("((couldn't start|couldn't finish the file|frame 1 was "
                                           "refused): [^\n]+|out of memory for a frame|"
                                           "couldn't make a frame buffer)\n"));
}
#endif

// ---------------------------------------------------------------------------------------------
// The output path is never opened again once the file is made: renamed during the run, with a
// symbolic link put in its place, the file is finished where it went, and the link's target is
// never touched. H.264 moves its index to the front at the end, reading the file back.

TEST(Output, APathSwappedForASymbolicLinkMidRunChangesNothing) {
  for (std::string format : {"prores4444", "h264"}) {
    test::ScratchDir dir;
    test::writeFile(dir / "secret", "not for the video");
    test::Child tool(toolArgs(format, dir / "clip"));
    ASSERT_TRUE(tool.write(framePng(0) + framePng(1)));
    waitUntilReadingInput(tool);
    fs::rename(dir / "clip", dir / "moved");
    fs::create_symlink(dir / "secret", dir / "clip");
    for (int k = 2; k < 5; ++k) ASSERT_TRUE(tool.write(framePng(k)));
    test::Outcome o = tool.finish(30);
    EXPECT_EQ(o.status, 0) << format;
    EXPECT_EQ(o.err, "") << format;
    EXPECT_EQ(frameCount(dir / "moved"), "5") << format;
    EXPECT_TRUE(decodesCleanly(dir / "moved")) << format;
    EXPECT_EQ(test::readFile(dir / "secret"), "not for the video") << format;
    EXPECT_TRUE(fs::is_symlink(dir / "clip")) << format;
  }
}

// One descriptor, opened for reading and writing when the file is made, serves the faststart
// pass too: a umask that leaves its owner no rights on the file changes nothing.
TEST(Output, AUmaskWithoutReadOrWriteRightsChangesNothing) {
  test::ScratchDir dir("/tmp");
  auto user = boundUser(dir);
  if (!user) GTEST_SKIP() << kNoBoundUser;
  std::vector<std::string> argv = user->prefix;
  argv.insert(argv.end(), {"bash", "-c", "umask 0777; exec \"$0\" --format h264 --out \"$1\"",
                           user->tool, (dir / "clip.mp4").string()});
  test::Outcome o = test::run(argv, {framesPng(3)});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(fs::status(dir / "clip.mp4").permissions(), fs::perms::none);
  // For ffprobe, run by the same user when that is not root.
  fs::permissions(dir / "clip.mp4", fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(frameCount(dir / "clip.mp4"), "3");
}

// A size whose packets prores_ks cannot allocate (above 2^31 bytes by its own bound) is refused
// before anything is written, like any size the encoder cannot take.
TEST(Output, AProResSizeTheEncoderCannotPacketizeIsRefusedAtStart) {
  test::ScratchDir dir;
  test::writeFile(dir / "clip.mov", "precious");
  constexpr uint32_t kSide = 15233;
  std::string raw;
  for (uint32_t y = 0; y < kSide; ++y) raw += '\0' + std::string((kSide + 7) / 8, '\0');
  std::string png = file(ihdr(kSide, kSide, 1, 0), raw);
  test::Outcome o = test::run(toolArgs("prores4444", dir / "clip.mov"), {png});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "the encoder refused these settings\n");
  EXPECT_FALSE(fs::exists(dir / "clip.mov"));
}

// ---------------------------------------------------------------------------------------------
// A long run: at 1,000 and at 10,000 small frames the tool holds the same open files and
// threads, and (outside the sanitized builds, whose allocator keeps freed memory in quarantine
// or whose record of the handovers between threads grows) about the same resident memory.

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
    waitUntilReadingInput(tool);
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

INSTANTIATE_TEST_SUITE_P(Formats, LongRun, testing::Values("prores4444", "h264"), formatName);

// ---------------------------------------------------------------------------------------------
// Exits that must not lie: a signal while the tool exits, or while a failure's finish runs; an
// output deleted or taken over during the run; an old file that cannot be removed.

// How many threads the process has; 1 once it has ended too.
size_t threads(int pid) {
  std::error_code gone;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", gone);
  return gone ? 1 : size_t(std::distance(tasks, fs::directory_iterator()));
}

// The handler ran while exit() destroyed the program's statics, and wrote heap garbage before the
// line, about one run in two. Two signals right after the file is closed, run after run: the
// tool either ends in silence with status 0, or says it was interrupted; the file is whole.
TEST(SignalWhileExiting, EndsSilentOrWithTheInterruptedLine) {
  for (int run = 0; run < 40 && !testing::Test::HasFailure(); ++run) {
    test::ScratchDir dir;
    FileWatch closed(dir.path(), IN_CLOSE_WRITE);
    test::Child tool(toolArgs("prores4444", dir / "clip.mov"));
    ASSERT_TRUE(tool.write(framesPng(5)));
    tool.closeInput();
    closed.wait();
    // Once the writer's thread is gone the run is over: main has returned, or is about to.
    while (threads(tool.pid()) > 1) sched_yield();
    kill(tool.pid(), SIGHUP);
    kill(tool.pid(), SIGTERM);
    test::Outcome o = tool.finish(30);
    // Either signal may be handled first, on threads of their own.
    EXPECT_THAT(
        std::pair(o.status, o.err),
        testing::AnyOf(testing::Pair(0, ""),
                       testing::Pair(1, testing::MatchesRegex("interrupted by SIG(HUP|TERM) "
                                                              "after 5 frames\n"))))
        << "run " << run;
    EXPECT_EQ(frameCount(dir / "clip.mov"), "5") << "run " << run;
  }
}

// The input ends mid-frame after 20 frames of noise, which H.264 still holds in its look-ahead;
// one SIGTERM comes while they are drained. To land it there, the tool is stopped at the first
// write to the file after the input has ended (with the tool at rest before, only its frames
// and the drain write) and while the file has no index yet, and the signal is delivered as it
// goes on. The first signal
// during a finish is only noted: the file is finished, and the line is the failure's.
TEST(SignalDuringAFailuresFinish, IsNotedAndTheFileFinished) {
  test::ScratchDir dir;
  const std::vector<std::string> noise = noisePngs(640, 360, 4, 11);
  fs::path out = dir / "clip.mp4";
  test::Child tool(toolArgs("h264", out));
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(tool.write(noise[size_t(k) % noise.size()]));
  ASSERT_TRUE(tool.write(noise[0].substr(0, 1000)));
  waitUntilReadingInput(tool);
  FileWatch written(out, IN_MODIFY | IN_CLOSE_WRITE);
  tool.closeInput();
  written.wait();
  ASSERT_EQ(kill(tool.pid(), SIGSTOP), 0);
  // Stopped or ended, the tool stays to be waited for (WNOWAIT).
  siginfo_t state{};
  ASSERT_EQ(waitid(P_PID, id_t(tool.pid()), &state, WSTOPPED | WEXITED | WNOWAIT), 0);
  bool finishing = state.si_code == CLD_STOPPED && !playable(out);
  if (finishing) {
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  }
  ASSERT_EQ(kill(tool.pid(), SIGCONT), 0);
  test::Outcome o = tool.finish(60);
  if (!finishing) GTEST_SKIP() << "the finish was over before the tool could be stopped in it";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "PNG stream ended mid-frame\n");
  EXPECT_EQ(frameCount(out), "20");
  EXPECT_TRUE(decodesCleanly(out));
}

// A second run on the same path while the first is mid-run replaces the first run's file: the
// first run then finishes into a file with no name, and must not say it succeeded.
TEST(OutputLost, ToASecondRunOnTheSamePathFailsTheFirst) {
  test::ScratchDir dir;
  fs::path same = dir / "same.mp4";
  test::Child first(toolArgs("h264", same));
  ASSERT_TRUE(first.write(framesPng(20)));
  waitUntilReadingInput(first);
  test::Outcome second = test::run(toolArgs("h264", same), {framesPng(5)});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  ASSERT_TRUE(first.write(framesPng(20)));
  test::Outcome o = first.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "couldn't finish the file: No such file or directory\n");
  EXPECT_EQ(frameCount(same), "5");
  EXPECT_TRUE(decodesCleanly(same));
}

TEST(OutputLost, WithItsFolderDeletedMidRunIsNotASuccess) {
  test::ScratchDir dir;
  fs::create_directory(dir / "out");
  test::Child tool(toolArgs("prores4444", dir / "out" / "clip.mov"));
  ASSERT_TRUE(tool.write(framesPng(3)));
  waitUntilReadingInput(tool);
  fs::remove_all(dir / "out");
  ASSERT_TRUE(tool.write(framesPng(2)));
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "couldn't finish the file: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// An old file in a folder the user may not write cannot be removed: the removal's reason is said
// and nothing is made. Root passes over permission bits, so as root the tool runs without the
// capabilities that let it (CAP_DAC_OVERRIDE, CAP_FOWNER), taken from its bounding set.
TEST(Output, InAFolderTheUserCannotWriteIsRefusedAndTheOldFileKept) {
  test::ScratchDir dir;
  fs::path locked = dir / "locked";
  fs::create_directory(locked);
  test::writeFile(locked / "old.mov", "precious");
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"setpriv", "--bounding-set=-dac_override,-fowner"};
    if (test::run({"setpriv", "--bounding-set=-dac_override,-fowner", "true"}).status != 0)
      GTEST_SKIP() << "root cannot give up CAP_DAC_OVERRIDE here (setpriv --bounding-set), and "
                      "nothing else stops root from removing a file";
  }
  fs::path out = locked / "old.mov";
  std::vector<std::string> args = toolArgs("prores4444", out);
  argv.insert(argv.end(), args.begin(), args.end());
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  test::Outcome o = test::run(argv, {framesPng(2)});
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "can't write " + out.string() + ": Permission denied\n");
  EXPECT_EQ(test::readFile(out), "precious");
  EXPECT_EQ(entries(locked), 1u);
}

// ---------------------------------------------------------------------------------------------
// Frames in flight: several frames are decoded and drawn at once on worker threads, and each
// verdict is still taken in frame order. A failure found ahead of its turn waits for it: the
// frames before it are kept, none after it is appended, and a later failure, or the splitter's
// own, never takes its place. The same on one CPU, where one frame is in flight, and on all.

// A 24 x 16 frame whose image data is no zlib stream: its chunks frame it, its pixels do not
// decode.
std::string unreadablePng() {
  const std::string kSig("\x89PNG\r\n\x1a\n", 8);
  return kSig +
         test::chunk("IHDR",
                     test::be32(24) + test::be32(16) + std::string("\x08\x06\x00\x00\x00", 5)) +
         test::chunk("IDAT", "not a zlib stream") + test::chunk("IEND", "");
}

std::string goodFrames(int from, int to) {
  std::string stream;
  for (int k = from; k < to; ++k) stream += framePng(k);
  return stream;
}

struct InFlightCase {
  const char* name;
  std::string stream;
  std::string line;
  int kept;  // frames in the finished file
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

// Runs the tool on just one of the CPUs this test may use, or on all of them, as its children
// inherit the calling thread's affinity.
class CpuAffinity {
 public:
  explicit CpuAffinity(bool one) {
    sched_getaffinity(0, sizeof before_, &before_);
    if (!one) return;
    cpu_set_t single;
    CPU_ZERO(&single);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &single);
        break;
      }
    sched_setaffinity(0, sizeof single, &single);
  }
  ~CpuAffinity() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

class FramesInFlight : public testing::TestWithParam<std::tuple<InFlightCase, bool>> {};

TEST_P(FramesInFlight, VerdictsAreTakenInFrameOrder) {
  const auto& [c, oneCpu] = GetParam();
  test::ScratchDir dir;
  test::Outcome o;
  {
    CpuAffinity cpus(oneCpu);
    o = test::run(toolArgs("prores4444", dir / "clip.mov"), {c.stream});
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, c.line);
  EXPECT_EQ(frameCount(dir / "clip.mov"), std::to_string(c.kept));
  EXPECT_TRUE(decodesCleanly(dir / "clip.mov"));
}

const std::string kCut = framePng(99).substr(0, 60);
const std::string kBigGood = [] {
  test::PngRecipe recipe;
  recipe.width = 1024;
  recipe.height = 1400;
  recipe.colourType = 2;
  recipe.samples.assign(size_t(1024) * 1400 * 3, 0x40);
  return test::makePng(recipe);
}();

INSTANTIATE_TEST_SUITE_P(
    Streams, FramesInFlight,
    testing::Combine(
        testing::Values(
            InFlightCase{"UnreadableAmongGoodOnes",
                         goodFrames(0, 5) + unreadablePng() + goodFrames(6, 16),
                         "frame 6 is not a readable PNG\n", 5},
            InFlightCase{"UnreadableBeforeAChangedSize",
                         goodFrames(0, 5) + unreadablePng() + framePng(6) + framePng(7, 32, 16) +
                             goodFrames(8, 12),
                         "frame 6 is not a readable PNG\n", 5},
            InFlightCase{"ChangedSizeBeforeAnUnreadable",
                         goodFrames(0, 4) + framePng(4, 16, 16) + framePng(5) + unreadablePng() +
                             goodFrames(7, 12),
                         "frame 5 changed size\n", 4},
            InFlightCase{"UnreadableBeforeTheStreamIsCut",
                         goodFrames(0, 5) + unreadablePng() + goodFrames(6, 9) + kCut,
                         "frame 6 is not a readable PNG\n", 5},
            InFlightCase{"StreamCutAfterGoodOnes", goodFrames(0, 9) + kCut,
                         "PNG stream ended mid-frame\n", 9},
            // Frame 1 is decoded beside the frames after it, before the writer exists: their
            // verdicts wait for its turn, which starts the writer.
            InFlightCase{"SecondUnreadable", framePng(0) + unreadablePng() + goodFrames(2, 9),
                         "frame 2 is not a readable PNG\n", 1},
            InFlightCase{"SecondChangedSize", framePng(0) + framePng(1, 32, 16) + goodFrames(2, 9),
                         "frame 2 changed size\n", 1},
            InFlightCase{"StreamCutAfterTheFirst", framePng(0) + kCut,
                         "PNG stream ended mid-frame\n", 1},
            // An incomplete literal/length code, which one of the decoder's routes once took,
            // at the stream's start and 2 and 3.5 MiB into it.
            InFlightCase{"IncompleteCodeAtTheStart",
                         kBigGood + kBigGood + test::incompleteLiteralCodePng(0) + kBigGood,
                         "frame 3 is not a readable PNG\n", 2},
            InFlightCase{
                "IncompleteCodeAt2MiB",
                kBigGood + kBigGood + test::incompleteLiteralCodePng(size_t{2} << 20) + kBigGood,
                "frame 3 is not a readable PNG\n", 2},
            InFlightCase{
                "IncompleteCodeAt3AndAHalfMiB",
                kBigGood + kBigGood + test::incompleteLiteralCodePng(size_t{7} << 19) + kBigGood,
                "frame 3 is not a readable PNG\n", 2}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "OnOneCpu" : "OnAllCpus");
    });

// An unreadable first frame leaves the output alone, whatever the frames read after it hold, on
// one CPU or all: the incomplete code alone, and a frame without zlib data before good frames and
// before a cut stream.
TEST(FramesInFlightFirstFrame, AnUnreadableOneLeavesTheOutputAlone) {
  const std::pair<const char*, std::string> streams[] = {
      {"incomplete code", test::incompleteLiteralCodePng(0)},
      {"before good frames", unreadablePng() + goodFrames(1, 9)},
      {"before a cut stream", unreadablePng() + goodFrames(1, 3) + kCut}};
  for (const auto& [name, stream] : streams) {
    for (bool oneCpu : {true, false}) {
      test::ScratchDir dir;
      test::writeFile(dir / "clip.mov", "precious");
      test::Outcome o;
      {
        CpuAffinity cpus(oneCpu);
        o = test::run(toolArgs("prores4444", dir / "clip.mov"), {stream});
      }
      const std::string where = std::string(name) + (oneCpu ? ", one CPU" : ", all CPUs");
      EXPECT_EQ(o.status, 1) << where;
      EXPECT_EQ(o.err, "frame 1 is not a readable PNG\n") << where;
      EXPECT_EQ(test::readFile(dir / "clip.mov"), "precious") << where;
    }
  }
}

// A writer that cannot start says so alone, though frames after the first were read and decoded
// meanwhile: none of them is appended or reported. Frames wider than a track can be are refused
// once the writer exists, and a missing folder before it does.
TEST(FramesInFlightFirstFrame, AWriterThatCannotStartIsTheOnlyLine) {
  test::ScratchDir dir;
  std::string wide;
  for (int k = 0; k < 9; ++k) wide += framePng(k, 70000, 1);
  const fs::path missing = dir / "missing" / "clip.mov";
  const struct {
    fs::path out;
    std::string stream, line;
  } cases[] = {{dir / "clip.mov", wide, "the encoder refused these settings\n"},
               {missing, goodFrames(0, 9),
                "can't write " + missing.string() + ": No such file or directory\n"}};
  for (const auto& c : cases) {
    for (bool oneCpu : {true, false}) {
      test::Outcome o;
      {
        CpuAffinity cpus(oneCpu);
        o = test::run(toolArgs("prores4444", c.out), {c.stream});
      }
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.line) << (oneCpu ? "one CPU" : "all CPUs");
    }
  }
}

// A producer that pauses has the frames it wrote appended before it is waited for: the old file
// is replaced once frame 1 has been read, not when enough frames have come to fill the workers.
TEST(FramesInFlightFirstFrame, APausedProducerHasItsFileStarted) {
  test::ScratchDir dir;
  test::writeFile(dir / "clip.mov", "precious");
  test::Child tool(toolArgs("prores4444", dir / "clip.mov"));
  ASSERT_TRUE(tool.write(framePng(0)));
  waitUntilReadingInput(tool);
  EXPECT_NE(test::readFile(dir / "clip.mov"), "precious");
  ASSERT_TRUE(tool.write(framePng(1)));
  test::Outcome o = tool.finish(30);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(frameCount(dir / "clip.mov"), "2");
}

// A signal while the workers may still be decoding the frames read so far: every one of them is
// appended all the same. Noise frames, stored, keep the workers busy for a while.
TEST(FramesInFlightSignal, KeepsEveryFrameReadBeforeIt) {
  test::ScratchDir dir;
  test::Child tool(toolArgs("h264", dir / "clip.mp4"));
  ASSERT_TRUE(tool.write(noiseFrames()));
  waitUntilReadingInput(tool);
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  test::Outcome o = tool.finish(60);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "interrupted by SIGTERM after 64 frames\n");
  EXPECT_EQ(frameCount(dir / "clip.mp4"), "64");
  EXPECT_TRUE(decodesCleanly(dir / "clip.mp4"));
}

}  // namespace
