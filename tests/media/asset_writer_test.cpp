// The asset writer on its own: where it writes, what its files hold, how it fails.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/media/asset_writer.h"
#include "platform/media/prores_frame_header.h"
#include "tests/media/movie_support.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
namespace media = platform::media;
namespace video = platform::video;

namespace {

constexpr int32_t kTimescale = 30000;
constexpr int64_t kFrameDur = 1001;

struct Format {
  std::string name;
  media::FileType fileType;
  bool prores;
};

const Format kProRes{"ProRes", media::FileType::quickTimeMovie, true};
const Format kH264{"H264", media::FileType::mpeg4, false};

media::VideoSettings settingsFor(const Format& format, int64_t width, int64_t height) {
  return format.prores ? movie::proresSettings(width, height)
                       : movie::h264Settings(width, height, 48);
}

std::string formatName(const testing::TestParamInfo<Format>& info) { return info.param.name; }
void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

// Writes `frames` frames of `painter` at 29.97 frames a second and expects the writer to
// complete.
void writeMovie(const fs::path& file, const Format& format, int64_t width, int64_t height,
                int64_t frames, const movie::Painter& painter, int* waits = nullptr) {
  movie::Session s = movie::open(file, format.fileType, settingsFor(format, width, height));
  EXPECT_EQ(
      movie::feed(*s.writer, *s.input, *s.adaptor, frames, kTimescale, kFrameDur, painter, waits),
      "");
}

// The absolute difference of two bytes of a decoded picture.
int distance(char a, uint8_t b) { return std::abs(static_cast<uint8_t>(a) - b); }

// ---------------------------------------------------------------------------------------------
// Where a writer may be made.

struct PathCase {
  std::string name;
  std::string relative;  // the output, inside a scratch folder
  std::function<void(const fs::path& folder)> prepare;
  std::string error;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class WriterRefusesPath : public testing::TestWithParam<PathCase> {};

TEST_P(WriterRefusesPath, WithTheSystemsWords) {
  test::ScratchDir dir;
  GetParam().prepare(dir.path());
  media::ErrorRef error;
  auto writer = media::AssetWriter::create(dir / GetParam().relative, media::FileType::mpeg4,
                                           error);
  EXPECT_FALSE(writer);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterRefusesPath,
    testing::Values(
        PathCase{"ExistingFile", "out.mp4",
                 [](const fs::path& d) { test::writeFile(d / "out.mp4", "old"); }, "File exists"},
        PathCase{"Folder", "out.mp4",
                 [](const fs::path& d) { fs::create_directory(d / "out.mp4"); }, "Is a directory"},
        PathCase{"DanglingLink", "out.mp4",
                 [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "out.mp4"); },
                 "File exists"},
        PathCase{"MissingFolder", "missing/out.mp4", [](const fs::path&) {},
                 "No such file or directory"},
        PathCase{"FolderIsAFile", "file/out.mp4",
                 [](const fs::path& d) { test::writeFile(d / "file", ""); }, "Not a directory"}),
    [](const auto& info) { return info.param.name; });

TEST(WriterRefusesPath, ReadOnlyFolder) {
  test::ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked",
                  fs::perms::all &
                      ~(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write));
  // Permission bits do not stop root: the check runs in a child as an unprivileged user.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        media::ErrorRef error;
        auto writer = media::AssetWriter::create(dir / "locked" / "out.mp4", media::FileType::mpeg4,
                                                 error);
        _exit(!writer && error && error->localizedDescription == "Permission denied" ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// prores_ks cannot allocate a packet above 2^31 bytes by its own bound; the largest frames it
// takes, checked against the ffmpeg command line: 15232 x 15232 encodes, 15233 x 15233 does not.
TEST(WriterRefusesSettings, ProResSizesTheEncoderCannotPacketize) {
  struct Size {
    int64_t width, height;
    bool taken;
  };
  for (Size size : {Size{15232, 15232, true}, Size{15233, 15233, false}, Size{65535, 3552, true},
                    Size{65535, 3553, false}, Size{1, 65535, true}}) {
    test::ScratchDir dir;
    media::ErrorRef error;
    auto writer = media::AssetWriter::create(dir / "out.mov", media::FileType::quickTimeMovie,
                                             error);
    ASSERT_TRUE(writer);
    auto input = media::AssetWriterInput::create(media::MediaType::video,
                                                 movie::proresSettings(size.width, size.height));
    EXPECT_EQ(writer->canAddInput(input), size.taken) << size.width << " x " << size.height;
  }
}

// ---------------------------------------------------------------------------------------------
// Colour: the BT.709 matrix in limited range, and the tags that say so, in both formats.

class ColourRoundTrip : public testing::TestWithParam<Format> {};

TEST_P(ColourRoundTrip, SolidColourDecodesBackThroughTheTags) {
  test::ScratchDir dir;
  fs::path file = dir / "colour.mov";
  writeMovie(file, GetParam(), 64, 48, 3, movie::solid({224, 128, 32, 255}));

  auto stream = test::probe(file, {"-show_streams"});
  EXPECT_EQ(stream["color_primaries"], "bt709");
  EXPECT_EQ(stream["color_transfer"], "bt709");
  EXPECT_EQ(stream["color_space"], "bt709");
  EXPECT_EQ(stream["color_range"], "tv");

  std::string rgb = test::decode(file, "rgb24");
  ASSERT_EQ(rgb.size(), 3u * 64 * 48 * 3);
  int worst = 0;
  for (size_t i = 0; i < rgb.size(); i += 3)
    worst = std::max(
        {worst, distance(rgb[i], 32), distance(rgb[i + 1], 128), distance(rgb[i + 2], 224)});
  EXPECT_LE(worst, 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, ColourRoundTrip, testing::Values(kProRes, kH264), formatName);

TEST(ProRes, KeepsStraightAlpha) {
  // Three bands of one straight colour: transparent, half and opaque.
  auto bands = [](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t) {
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) {
        uint8_t alpha = x < width / 3 ? 0 : x < 2 * width / 3 ? 128 : 255;
        uint8_t* p = base + y * bytesPerRow + x * 4;
        p[0] = 50, p[1] = 100, p[2] = 200, p[3] = alpha;
      }
  };
  test::ScratchDir dir;
  fs::path file = dir / "alpha.mov";
  writeMovie(file, kProRes, 48, 16, 2, bands);

  EXPECT_EQ(test::probe(file, {"-show_streams"})["pix_fmt"].substr(0, 4), "yuva");
  std::string rgba = test::decode(file, "rgba");
  ASSERT_EQ(rgba.size(), 2u * 48 * 16 * 4);
  for (int x : {2, 20, 40}) {
    const char* p = rgba.data() + (8 * 48 + x) * 4;
    uint8_t alpha = x < 16 ? 0 : x < 32 ? 128 : 255;
    EXPECT_LE(distance(p[3], alpha), 1) << "x " << x;
    if (alpha == 0) continue;
    EXPECT_LE(distance(p[0], 200), 2) << "x " << x;
    EXPECT_LE(distance(p[1], 100), 2) << "x " << x;
    EXPECT_LE(distance(p[2], 50), 2) << "x " << x;
  }
}

// ---------------------------------------------------------------------------------------------
// ProRes frame headers as SMPTE RDD 36 has them, read from the packets ffmpeg copies out.

TEST(ProRes, EveryFrameHeaderConforms) {
  test::ScratchDir dir;
  fs::path file = dir / "headers.mov";
  writeMovie(file, kProRes, 64, 48, 4, movie::moving());

  test::Outcome copied = test::run(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-c:v", "copy", "-f", "rawvideo", "-"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const std::string& s = copied.out;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(s[at]); };
  int frames = 0;
  for (size_t at = 0; at + 28 <= s.size(); ++frames) {
    size_t size = size_t{byte(at)} << 24 | size_t{byte(at + 1)} << 16 | size_t{byte(at + 2)} << 8 |
                  byte(at + 3);
    ASSERT_GE(size, 28u);
    EXPECT_EQ(s.substr(at + 4, 4), "icpf");
    EXPECT_EQ(byte(at + 10), 0) << "reserved byte before bitstream_version";
    EXPECT_EQ(byte(at + 11), 1) << "bitstream_version";
    EXPECT_EQ(s.substr(at + 12, 4), "apl0");
    EXPECT_EQ(byte(at + 20) >> 6, 3) << "chroma_format 4:4:4";
    EXPECT_EQ(byte(at + 22), 1) << "color_primaries";
    EXPECT_EQ(byte(at + 23), 1) << "transfer_characteristic";
    EXPECT_EQ(byte(at + 24), 1) << "matrix_coefficients";
    EXPECT_EQ(byte(at + 25), 0x02) << "alpha_channel_type 16-bit, reserved bits zero";
    at += size;
  }
  EXPECT_EQ(frames, 4);
}

// A frame header as the encoder may leave it: 4-byte size, 'icpf', then a 20-byte header.
std::string frameHeader(uint8_t formatFlags, uint8_t alphaByte) {
  std::string h(28, '\0');
  h[3] = 28;
  h.replace(4, 4, "icpf");
  h[9] = 20;
  h.replace(12, 4, "apl0");
  h[20] = static_cast<char>(formatFlags);
  h[22] = h[23] = h[24] = 2;  // H.273 code 2: no colour stated
  h[25] = static_cast<char>(alphaByte);
  return h;
}

TEST(ProRes, ConformFrameHeaderFollowsChromaAndAlpha) {
  const media::ColourCodes bt709{1, 1, 1};
  std::string with = frameHeader(0xc0, 0x42);  // 4:4:4, 16-bit alpha, a reserved bit set
  ASSERT_TRUE(
      media::conformFrameHeader(reinterpret_cast<uint8_t*>(with.data()), with.size(), bt709));
  EXPECT_EQ(with[11], 1);
  EXPECT_EQ(with[25], 0x02);
  EXPECT_EQ(with.substr(22, 3), std::string(3, '\1'));

  std::string plain = frameHeader(0x80, 0x40);  // 4:2:2 without alpha keeps version 0
  ASSERT_TRUE(
      media::conformFrameHeader(reinterpret_cast<uint8_t*>(plain.data()), plain.size(), bt709));
  EXPECT_EQ(plain[11], 0);
  EXPECT_EQ(plain[25], 0);

  std::string cut = frameHeader(0xc0, 0x42).substr(0, 27);
  std::string before = cut;
  EXPECT_FALSE(
      media::conformFrameHeader(reinterpret_cast<uint8_t*>(cut.data()), cut.size(), bt709));
  EXPECT_EQ(cut, before);
}

// ---------------------------------------------------------------------------------------------
// Odd sizes: coded as the format can, decoded to exactly the size asked for. The bytes after
// each row's pixels hold garbage, so a writer that misreads the row length or reads past the
// last pixel shows it in the last column.

class OddSize : public testing::TestWithParam<Format> {};

TEST_P(OddSize, DecodesToExactlyThatSize) {
  constexpr int kWidth = 33, kHeight = 17, kFrames = 3;
  auto quadrants = [](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t) {
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) {
        uint8_t* p = base + y * bytesPerRow + x * 4;
        uint8_t level = y < 8 ? 230 : 120;
        p[0] = x < 16 ? 30 : level, p[1] = 60, p[2] = x < 16 ? level : 30, p[3] = 255;
      }
  };
  test::ScratchDir dir;
  fs::path file = dir / "odd.mov";
  writeMovie(file, GetParam(), kWidth, kHeight, kFrames, quadrants);

  auto stream = test::probe(file, {"-show_streams"});
  EXPECT_EQ(stream["width"], "33");
  EXPECT_EQ(stream["height"], "17");
  std::string rgb = test::decode(file, "rgb24");
  ASSERT_EQ(rgb.size(), size_t{kFrames} * kWidth * kHeight * 3);
  struct Probe {
    int x, y;
    uint8_t r, g, b;
  };
  for (Probe p : {Probe{0, 0, 230, 60, 30}, Probe{32, 0, 30, 60, 230}, Probe{0, 16, 120, 60, 30},
                  Probe{32, 16, 30, 60, 120}}) {
    const char* px = rgb.data() + (p.y * kWidth + p.x) * 3;
    EXPECT_LE(distance(px[0], p.r), 4) << p.x << "," << p.y;
    EXPECT_LE(distance(px[1], p.g), 4) << p.x << "," << p.y;
    EXPECT_LE(distance(px[2], p.b), 4) << p.x << "," << p.y;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, OddSize, testing::Values(kProRes, kH264), formatName);

// ---------------------------------------------------------------------------------------------
// The queue: appends outrun the encoder, so the input stops being ready; every frame still
// arrives once, in order, with its own pixels (a buffer handed back to the pool too early
// would show a later frame's), lasting its own duration. Once with the encoder's threads, which
// hand each packet back frames later, and once on one core, where the encoder has none and
// hands it back at once, before the next frame has told how long it lasts.

// Runs the calling thread, and the threads it starts, on one of its CPUs until it goes.
class OnOneCpu {
 public:
  OnOneCpu() {
    sched_getaffinity(0, sizeof all_, &all_);
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all_)) ++cpu;
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof all_, &all_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t all_;
};

class BackPressure : public testing::TestWithParam<bool> {};

TEST_P(BackPressure, KeepsEveryFrameInOrder) {
  constexpr int kFrames = 30;
  test::ScratchDir dir;
  fs::path file = dir / "order.mov";
  int waits = 0;
  {
    std::optional<OnOneCpu> pinned;
    if (GetParam()) pinned.emplace();
    writeMovie(file, kProRes, 640, 360, kFrames, movie::numbered(), &waits);
  }
  EXPECT_GT(waits, 0);

  std::string grey = test::decode(file, "gray");
  constexpr size_t kPixels = 640 * 360;
  ASSERT_EQ(grey.size(), kFrames * kPixels);
  for (int k = 0; k < kFrames; ++k)
    EXPECT_LE(distance(grey[k * kPixels + kPixels / 2], static_cast<uint8_t>(8 * k)), 1)
        << "frame " << k;

  test::Outcome packets = test::run({"ffprobe", "-v", "error", "-show_entries",
                                     "packet=pts,duration", "-of", "csv=p=0", file.string()});
  ASSERT_EQ(packets.status, 0) << packets.err;
  std::string expected;
  for (int k = 0; k < kFrames; ++k)
    expected += std::to_string(k * kFrameDur) + "," + std::to_string(kFrameDur) + "\n";
  EXPECT_EQ(packets.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Writer, BackPressure, testing::Bool(),
                         [](const auto& info) { return info.param ? "OnOneCpu" : "OnEveryCpu"; });

// ---------------------------------------------------------------------------------------------
// Appends the writer must refuse: each fails it for good, with a reason, and finishing still
// calls the handler.

struct BadAppend {
  std::string name;
  // Appends to a fresh session; returns what the refused append returned.
  std::function<bool(movie::Session&)> append;
  std::string error;
};

void PrintTo(const BadAppend& c, std::ostream* out) { *out << c.name; }

class WriterRefusesAppend : public testing::TestWithParam<BadAppend> {};

TEST_P(WriterRefusesAppend, AndStaysFailed) {
  test::ScratchDir dir;
  movie::Session s = movie::open(dir / "bad.mov", media::FileType::quickTimeMovie,
                                 movie::proresSettings(32, 32));
  EXPECT_FALSE(GetParam().append(s));
  EXPECT_EQ(s.writer->status(), media::AssetWriterStatus::failed);
  ASSERT_TRUE(s.writer->error());
  EXPECT_EQ(s.writer->error()->localizedDescription, GetParam().error);

  auto good = movie::paintedBuffer(*s.adaptor, movie::moving(), 0);
  EXPECT_TRUE(s.input->isReadyForMoreMediaData()) << "a waiting caller must get to its append";
  EXPECT_TRUE(s.input->waitUntilReadyForMoreMediaData()) << "a failed writer must end the wait";
  EXPECT_FALSE(s.adaptor->appendPixelBuffer(good, media::makeTime(1000 * 1001, kTimescale)));
  std::binary_semaphore done(0);
  s.writer->finishWritingWithCompletionHandler([&] { done.release(); });
  done.acquire();
  EXPECT_EQ(s.writer->status(), media::AssetWriterStatus::failed);
  EXPECT_EQ(s.writer->error()->localizedDescription, GetParam().error);
}

bool appendAt(movie::Session& s, int64_t value, int32_t timescale) {
  return s.adaptor->appendPixelBuffer(movie::paintedBuffer(*s.adaptor, movie::moving(), 0),
                                      media::makeTime(value, timescale));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterRefusesAppend,
    testing::Values(BadAppend{"OtherSize",
                              [](movie::Session& s) {
                                auto pool = video::PixelBufferPool::create(
                                    {video::kPixelFormatType_32BGRA, 16, 32, std::nullopt});
                                video::PixelBufferRef buffer;
                                pool->createPixelBuffer(buffer);
                                return s.adaptor->appendPixelBuffer(buffer, media::kTimeZero);
                              },
                              "The pixel buffer's size or format differs from the output settings"},
                    BadAppend{"NoBuffer",
                              [](movie::Session& s) {
                                return s.adaptor->appendPixelBuffer(nullptr, media::kTimeZero);
                              },
                              "The pixel buffer's size or format differs from the output settings"},
                    BadAppend{"InvalidTime", [](movie::Session& s) { return appendAt(s, 0, 0); },
                              "The presentation time is not a valid time"},
                    BadAppend{"TimeStandsStill",
                              [](movie::Session& s) {
                                return appendAt(s, 0, kTimescale) && appendAt(s, 0, kTimescale);
                              },
                              "A frame's presentation time does not follow the one before"},
                    BadAppend{"BeforeTheSession",
                              [](movie::Session& s) {
                                s.writer->startSessionAtSourceTime(media::makeTime(10, 1));
                                return appendAt(s, 0, kTimescale);
                              },
                              "A frame is presented before the session starts"}),
    [](const auto& info) { return info.param.name; });

// The blocking wait for readiness never waits for what cannot come: an input not yet writing, or
// finished, is not ready and the wait says so at once.
TEST(WriterReadiness, WaitEndsWhereReadinessCannotCome) {
  test::ScratchDir dir;
  movie::Session s = movie::open(dir / "wait.mov", media::FileType::quickTimeMovie,
                                 movie::proresSettings(32, 32));
  ASSERT_TRUE(s.input->waitUntilReadyForMoreMediaData());
  ASSERT_TRUE(appendAt(s, 0, kTimescale));
  s.input->markAsFinished();
  EXPECT_FALSE(s.input->waitUntilReadyForMoreMediaData());
  auto idle = media::AssetWriterInput::create(media::MediaType::video,
                                              movie::proresSettings(32, 32));
  EXPECT_FALSE(idle->waitUntilReadyForMoreMediaData());
}

// A session that ends at its last frame's time leaves that frame no duration: finishing fails,
// whether the encoder has opened (several frames) or still waits for the first one's duration.
TEST(Writer, RefusesASessionThatEndsAtItsLastFrame) {
  for (int frames : {1, 3}) {
    test::ScratchDir dir;
    movie::Session s = movie::open(dir / "short.mov", media::FileType::quickTimeMovie,
                                   movie::proresSettings(32, 32));
    for (int k = 0; k < frames; ++k) {
      ASSERT_TRUE(s.input->waitUntilReadyForMoreMediaData());
      ASSERT_TRUE(appendAt(s, k * kFrameDur, kTimescale)) << frames << " frames";
    }
    s.input->markAsFinished();
    s.writer->endSessionAtSourceTime(media::makeTime((frames - 1) * kFrameDur, kTimescale));
    std::binary_semaphore done(0);
    s.writer->finishWritingWithCompletionHandler([&] { done.release(); });
    done.acquire();
    EXPECT_EQ(s.writer->status(), media::AssetWriterStatus::failed) << frames << " frames";
    ASSERT_TRUE(s.writer->error());
    EXPECT_EQ(s.writer->error()->localizedDescription,
              "The session does not end after its last frame");
  }
}

// A file that lost its name during the run is finished where no one can reach it: the writer
// fails. One that was only renamed is whole under its new name.
TEST(Writer, FailsForAFileDeletedOrReplacedBeforeTheFinish) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> fates = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"replaced",
       [](const fs::path& file) {
         test::writeFile(file.string() + ".new", "another");
         fs::rename(file.string() + ".new", file);
       }},
      {"renamed", [](const fs::path& file) { fs::rename(file, file.string() + ".moved"); }}};
  for (const auto& [fate, befall] : fates) {
    test::ScratchDir dir;
    movie::Session s = movie::open(dir / "clip.mov", media::FileType::quickTimeMovie,
                                   movie::proresSettings(32, 32));
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(s.input->waitUntilReadyForMoreMediaData()) << fate;
      ASSERT_TRUE(appendAt(s, k * kFrameDur, kTimescale)) << fate;
    }
    befall(dir / "clip.mov");
    s.input->markAsFinished();
    s.writer->endSessionAtSourceTime(media::makeTime(3 * kFrameDur, kTimescale));
    std::binary_semaphore done(0);
    s.writer->finishWritingWithCompletionHandler([&] { done.release(); });
    done.acquire();
    if (fate == "renamed") {
      EXPECT_EQ(s.writer->status(), media::AssetWriterStatus::completed) << fate;
      continue;
    }
    EXPECT_EQ(s.writer->status(), media::AssetWriterStatus::failed) << fate;
    ASSERT_TRUE(s.writer->error()) << fate;
    EXPECT_EQ(s.writer->error()->localizedDescription, "No such file or directory") << fate;
  }
}

// ---------------------------------------------------------------------------------------------
// A writer that cannot finish its file says so: status failed, the system's words, every later
// append refused, and the handler still called. The file-size limit makes writing fail with
// EFBIG instead of a signal; it is set in a child process of its own.

// Writes ten small H.264 frames under a 1 KiB file-size limit and exits 1 after telling, on
// standard error, the writer's status, whether a later append was taken, and the error.
[[noreturn]] void writeUnderSizeLimit(const fs::path& file) {
  rlimit limit{1024, 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_IGN);
  movie::Session s = movie::open(file, media::FileType::mpeg4, movie::h264Settings(64, 48, 48));
  std::string error = movie::feed(*s.writer, *s.input, *s.adaptor, 10, kTimescale, kFrameDur,
                                  movie::moving());
  bool later = appendAt(s, 100 * kFrameDur, kTimescale);
  std::fprintf(stderr, "status %d later %d: %s\n", static_cast<int>(s.writer->status()), later,
               error.c_str());
  std::_Exit(1);
}

TEST(WriterDeathTest, ReportsAFileItCannotFinish) {
  test::ScratchDir dir;
  EXPECT_EXIT(writeUnderSizeLimit(dir / "limited.mp4"), testing::ExitedWithCode(1),
              "^status 3 later 0: File too large\n$");
}

}  // namespace
