// Every slice's alpha data ending with its run code: the pass over prores_ks's frames, judged at
// the bitstream level by a reader of its own (FFmpeg's decoder reads slices either way) and by
// FFmpeg's decoder, which must see the same pictures before and after.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "platform/media/prores_alpha_runs.h"
#include "platform/media/prores_frame_header.h"
#include "tests/media/movie_support.h"
#include "tests/media/prores_codec.h"
#include "tests/media/prores_reader.h"
#include "tests/support/process.h"

namespace media = platform::media;
namespace fs = std::filesystem;

namespace {

using prores::Bytes;
using prores::decode;
using prores::hash;
using prores::mend;
using prores::Ptr;
using prores::samePictures;

// A 10-bit alpha sample at column x, row y of frame k.
using Alpha = std::function<uint16_t(int x, int y, int k)>;

struct Layout {
  int width, height;
  int macroblocksPerSlice = 8;
  int alphaBits = 16;
};

Ptr<AVFrame> picture(const Layout& layout, const Alpha& alpha, int k) {
  Ptr<AVFrame> frame = prores::picture(layout.width, layout.height);
  if (!frame) return nullptr;
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < layout.height; ++y) {
      uint16_t* row = prores::row(*frame, plane, y);
      for (int x = 0; x < layout.width; ++x)
        row[x] = plane == 3 ? alpha(x, y, k)
                            : uint16_t(64 + (x * (plane + 1) + y * 3 + k * 7) % 877);
    }
  return frame;
}

// prores_ks's frames of `frames` pictures, opened as the writer opens it, their frame headers
// conformed as the writer does.
std::vector<Bytes> encode(const Layout& layout, const Alpha& alpha, int frames) {
  std::vector<Ptr<AVFrame>> pictures;
  for (int k = 0; k < frames; ++k) {
    pictures.push_back(picture(layout, alpha, k));
    if (!pictures.back()) return {};
  }
  std::vector<Bytes> packets = prores::encode(
      pictures, {.alphaBits = layout.alphaBits, .macroblocksPerSlice = layout.macroblocksPerSlice});
  for (Bytes& packet : packets) media::conformFrameHeader(packet.data(), packet.size(), {1, 1, 1});
  return packets;
}

// What the reader makes of a frame, in a line, for failure messages.
std::string where(size_t frame, const prores::Slice& s) {
  return "frame " + std::to_string(frame) + ", slice at macroblock " +
         std::to_string(s.macroblockX) + "," + std::to_string(s.macroblockY);
}

// Slices whose alpha ends on a difference, without its run code.
int slicesWithoutRunCode(const prores::Frame& frame) {
  int n = 0;
  for (const prores::Slice& s : frame.slices) n += !s.endsWithRunCode;
  return n;
}

// The three properties of the pass on one frame, and that it changes nothing else.
void expectMended(const Bytes& before, size_t index, int alphaBits) {
  SCOPED_TRACE("frame " + std::to_string(index));
  prores::Frame original = prores::read(before.data(), before.size());
  ASSERT_EQ(original.error, "");
  std::optional<Bytes> mended = mend(before);
  ASSERT_TRUE(mended);
  const Bytes& after = *mended;
  prores::Frame read = prores::read(after.data(), after.size());
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.slices.size(), original.slices.size());

  // Every slice's alpha ends with its run code and then at most the zeros of its last byte.
  for (const prores::Slice& s : read.slices) {
    EXPECT_TRUE(s.endsWithRunCode) << where(index, s);
    EXPECT_LT(s.paddingBits, 8u) << where(index, s);
    EXPECT_TRUE(s.paddingIsZero) << where(index, s);
  }

  // The sizes add up: frame_size = 8 + frame header + picture; picture_size = its header, the
  // index and the slices.
  uint64_t slices = 0;
  for (const prores::Slice& s : read.slices) slices += s.size;
  EXPECT_EQ(read.header.frameSize, after.size());
  EXPECT_EQ(read.header.frameSize, 8 + read.header.headerSize + read.picture.pictureSize);
  EXPECT_EQ(read.picture.pictureSize, read.picture.headerSize + 2 * read.slices.size() + slices);

  // Headers and Y, Cb, Cr data byte for byte; alpha data the same but for its one code.
  for (size_t k = 0; k < read.slices.size(); ++k) {
    const prores::Slice &was = original.slices[k], &is = read.slices[k];
    size_t coded = is.headerSize + is.ySize + is.cbSize + is.crSize;
    ASSERT_EQ(coded, size_t{was.headerSize} + was.ySize + was.cbSize + was.crSize);
    EXPECT_EQ(std::memcmp(before.data() + was.offset, after.data() + is.offset, coded), 0)
        << where(index, is);
    ASSERT_GE(is.alphaSize, was.alphaSize);
    size_t grew = is.alphaSize - was.alphaSize;
    if (was.endsWithRunCode) {
      EXPECT_EQ(grew, 0u) << where(index, is);
      EXPECT_EQ(std::memcmp(before.data() + was.offset, after.data() + is.offset, was.size), 0)
          << where(index, is);
    } else {
      EXPECT_LE(grew, 1u) << where(index, is);
      size_t kept = grew ? was.alphaSize : was.alphaSize - 1;
      EXPECT_EQ(
          std::memcmp(before.data() + was.offset + coded, after.data() + is.offset + coded, kept),
          0)
          << where(index, is);
    }
    EXPECT_EQ(is.alpha, was.alpha) << where(index, is);
  }
  std::optional<Bytes> again = mend(after);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, after) << "a mended frame mended again";
  if (slicesWithoutRunCode(original) == 0) {
    EXPECT_EQ(after, before) << "a frame that ended right";
  }

  // FFmpeg's decoder sees the same pictures, and the same alpha as the reader.
  Ptr<AVFrame> decodedBefore = decode(before), decodedAfter = decode(after);
  ASSERT_TRUE(decodedBefore && decodedAfter);
  EXPECT_TRUE(samePictures(*decodedBefore, *decodedAfter));
  const AVFrame& d = *decodedAfter;
  ASSERT_EQ(d.format, AV_PIX_FMT_YUVA444P10LE);
  for (const prores::Slice& s : read.slices) {
    int columns = int(s.macroblocks) * 16, mismatches = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < columns; ++x) {
        int px = int(s.macroblockX) * 16 + x, py = int(s.macroblockY) * 16 + y;
        if (px >= d.width || py >= d.height) continue;
        uint32_t coded = s.alpha[size_t(y) * columns + x];
        uint32_t tenBit = alphaBits == 16 ? coded >> 6 : coded << 2 | coded >> 6;
        auto* row = reinterpret_cast<const uint16_t*>(d.data[3] + py * d.linesize[3]);
        mismatches += row[px] != tenBit;
      }
    EXPECT_EQ(mismatches, 0) << where(index, s);
  }
}

// ---------------------------------------------------------------------------------------------
// The contents users give the writer.

struct Content {
  std::string name;
  Layout layout;
  Alpha alpha;
};
void PrintTo(const Content& c, std::ostream* out) { *out << c.name; }

const Content kContents[] = {
    {"NoiseAlpha320x240",
     {320, 240},
     [](int x, int y, int k) {
       return uint16_t(hash(uint32_t(x + 4096 * (y + 4096 * k))) & 1023);
     }},
    {"NoiseAlpha8Bit320x240",
     {320, 240, 8, 8},
     [](int x, int y, int k) {
       return uint16_t(hash(uint32_t(x + 4096 * (y + 4096 * k))) & 1023);
     }},
    {"SoftRadialGradientPartialSlices650x366",
     {650, 366},
     [](int x, int y, int k) {
       double dx = x - 300 - 9 * k, dy = y - 180, r = std::sqrt(dx * dx + dy * dy) / 340;
       return uint16_t(1023 * std::max(0.0, 1 - r));
     }},
    {"SharpGradientPartialSlices650x366",
     {650, 366},
     [](int x, int y, int k) { return uint16_t(std::clamp((x - 2 * y + 5 * k) * 37, 0, 1023)); }},
    {"MovingStripes1920x1080",
     {1920, 1080},
     [](int x, int, int k) { return uint16_t((x + 11 * k) / 37 % 2 ? 1023 : 300 + x % 5); }},
    {"Opaque1920x1080", {1920, 1080}, [](int, int, int) { return uint16_t(1023); }},
    {"TransparentPartialSlices650x366", {650, 366}, [](int, int, int) { return uint16_t(0); }},
};

class AlphaRunsOfContent : public testing::TestWithParam<Content> {};

TEST_P(AlphaRunsOfContent, EndEverySliceWithItsRunCodeAndDecodeTheSame) {
  const Content& c = GetParam();
  std::vector<Bytes> frames = encode(c.layout, c.alpha, 3);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t k = 0; k < frames.size(); ++k) expectMended(frames[k], k, c.layout.alphaBits);
}

INSTANTIATE_TEST_SUITE_P(ProResAlphaRuns, AlphaRunsOfContent, testing::ValuesIn(kContents),
                         [](const testing::TestParamInfo<Content>& info) {
                           return info.param.name;
                         });

// Both ways of adding the code happen on the encoder's own frames: a bit of padding, and a byte.
TEST(ProResAlphaRuns, NoiseNeedsBothAPaddingBitAndWholeBytes) {
  std::vector<Bytes> frames = encode({320, 240}, kContents[0].alpha, 1);
  ASSERT_EQ(frames.size(), 1u);
  prores::Frame before = prores::read(frames[0].data(), frames[0].size());
  ASSERT_EQ(before.error, "");
  if (slicesWithoutRunCode(before) == 0)
    GTEST_SKIP() << "this libavcodec ends every slice's alpha with its run code";
  Bytes copy = frames[0];
  std::optional<std::vector<uint32_t>> grown = media::endAlphaRuns(copy.data(), copy.size());
  ASSERT_TRUE(grown);
  EXPECT_GT(grown->size(), 0u);
  EXPECT_LT(grown->size(), size_t(slicesWithoutRunCode(before)));
}

// Bytes that are not what prores_ks writes are refused or mended, never read out of bounds
// (the sanitized build checks that).
TEST(ProResAlphaRuns, CorruptFramesAreRefusedOrMendedWithinTheirBytes) {
  std::vector<Bytes> frames = encode({200, 40, 2}, kContents[0].alpha, 1);
  ASSERT_EQ(frames.size(), 1u);
  std::mt19937 random(11);
  for (int trial = 0; trial < 500; ++trial) {
    Bytes corrupt = frames[0];
    for (int flips = int(random() % 3) + 1; flips > 0; --flips)
      corrupt[random() % corrupt.size()] ^= uint8_t(1 << random() % 8);
    if (random() % 4 == 0) corrupt.resize(random() % corrupt.size());
    std::optional<Bytes> mended = mend(corrupt);
    if (mended) {
      EXPECT_GE(mended->size(), corrupt.size());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Random alpha planes in random slice layouts, from a fixed set of seeds.

struct Trial {
  uint32_t seed;
  Layout layout;
};

Trial trial(uint32_t seed) {
  std::mt19937 random(seed);
  Trial t{seed,
          {int(random() % 300) + 1, int(random() % 70) + 1, 1 << (random() % 4),
           random() % 4 ? 16 : 8}};
  return t;
}

// Runs of random length of one level: clear, opaque, any, or a small step from the last.
Alpha randomAlpha(uint32_t seed, const Layout& layout) {
  auto plane = std::make_shared<std::vector<uint16_t>>();
  std::mt19937 random(seed * 7919 + 1);
  size_t samples = size_t(layout.width) * layout.height * 2;
  int level = 1023;
  while (plane->size() < samples) {
    uint32_t kind = random() % 4;
    level = kind == 0   ? 0
            : kind == 1 ? 1023
            : kind == 2 ? int(random() % 1024)
                        : std::clamp(level + int(random() % 17) - 8, 0, 1023);
    size_t run = random() % 16 ? random() % 4 + 1 : random() % 64 + 1;
    plane->insert(plane->end(), std::min(run, samples - plane->size()), uint16_t(level));
  }
  int width = layout.width, height = layout.height;
  return [plane, width, height](int x, int y, int k) {
    return (*plane)[size_t(k) * width * height + size_t(y) * width + x];
  };
}

class AlphaRunsOfRandomPlanes : public testing::TestWithParam<uint32_t> {};

TEST_P(AlphaRunsOfRandomPlanes, EndEverySliceWithItsRunCodeAndDecodeTheSame) {
  Trial t = trial(GetParam());
  SCOPED_TRACE(std::to_string(t.layout.width) + "x" + std::to_string(t.layout.height) + ", " +
               std::to_string(t.layout.macroblocksPerSlice) + " macroblocks a slice, " +
               std::to_string(t.layout.alphaBits) + "-bit alpha");
  std::vector<Bytes> frames = encode(t.layout, randomAlpha(t.seed, t.layout), 2);
  ASSERT_EQ(frames.size(), 2u);
  for (size_t k = 0; k < frames.size(); ++k) expectMended(frames[k], k, t.layout.alphaBits);
}

INSTANTIATE_TEST_SUITE_P(ProResAlphaRuns, AlphaRunsOfRandomPlanes, testing::Range(1u, 25u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           Trial t = trial(info.param);
                           return "Seed" + std::to_string(t.seed) + "_" +
                                  std::to_string(t.layout.width) + "x" +
                                  std::to_string(t.layout.height) + "_SlicesOf" +
                                  std::to_string(t.layout.macroblocksPerSlice) + "_Alpha" +
                                  std::to_string(t.layout.alphaBits) + "Bit";
                         });

// ---------------------------------------------------------------------------------------------
// A frame built by hand: one 16x16 slice whose Y data is `yBytes` zeros and whose alpha is
// `alpha` (Cb and Cr empty), so that the slice's size can reach its index entry's limit.

Bytes handFrame(size_t yBytes, const Bytes& alpha) {
  Bytes f;
  auto put = [&f](uint64_t value, int bytes) {
    while (bytes-- > 0) f.push_back(uint8_t(value >> 8 * bytes));
  };
  size_t slice = 8 + yBytes + alpha.size(), picture = 8 + 2 + slice;
  put(8 + 20 + picture, 4);
  f.insert(f.end(), {'i', 'c', 'p', 'f'});
  // Frame header of 20 bytes, version 1, 16x16, 4:4:4 progressive, BT.709, 16-bit alpha.
  put(20, 2);
  put(1, 2);
  f.insert(f.end(), {'a', 'p', 'l', '0'});
  put(16, 2);
  put(16, 2);
  f.insert(f.end(), {0xc0, 0, 1, 1, 1, 2, 0, 0});
  // Picture header of 8 bytes, slices of one macroblock; the slice index.
  put(0x40, 1);
  put(picture, 4);
  put(1, 2);
  put(0, 1);
  put(slice, 2);
  // Slice header of 8 bytes, quantiser 1, the Y, Cb and Cr sizes.
  put(0x40, 1);
  put(1, 1);
  put(yBytes, 2);
  put(0, 4);
  f.insert(f.end(), yBytes, 0);
  f.insert(f.end(), alpha.begin(), alpha.end());
  return f;
}

// 256 samples: +1 (8 bits), 254 repeats (16 bits), and a last difference without its run code,
// +1 in 8 bits (ending on a byte) or 0x100 in 17 bits (7 bits of padding left).
const Bytes kEndsOnAByte = {0x00, 0x00, 0xfe, 0x00};
const Bytes kLeavesPadding = {0x00, 0x00, 0xfe, 0x80, 0x80, 0x00};

struct HandCase {
  std::string name;
  size_t sliceSize;
  Bytes alpha;
  std::optional<size_t> grownSlices;  // nothing: refused
};
void PrintTo(const HandCase& c, std::ostream* out) { *out << c.name; }

class AlphaRunsOfHandMadeSlice : public testing::TestWithParam<HandCase> {};

TEST_P(AlphaRunsOfHandMadeSlice, EndWithinTheIndexEntry) {
  const HandCase& c = GetParam();
  Bytes frame = handFrame(c.sliceSize - 8 - c.alpha.size(), c.alpha);
  Bytes copy = frame;
  std::optional<std::vector<uint32_t>> grown = media::endAlphaRuns(copy.data(), copy.size());
  ASSERT_EQ(grown.has_value(), c.grownSlices.has_value());
  if (!grown) return;
  ASSERT_EQ(grown->size(), *c.grownSlices);
  copy.resize(frame.size() + grown->size());
  ASSERT_EQ(media::appendRunCodes(copy.data(), frame.size(), *grown), copy.size());
  prores::Frame read = prores::read(copy.data(), copy.size());
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.slices.size(), 1u);
  EXPECT_TRUE(read.slices[0].endsWithRunCode);
  EXPECT_EQ(read.slices[0].size, c.sliceSize + grown->size());
}

INSTANTIATE_TEST_SUITE_P(
    ProResAlphaRuns, AlphaRunsOfHandMadeSlice,
    testing::Values(
        HandCase{"PaddingBitTakesTheRunCode", 100, kLeavesPadding, 0},
        HandCase{"FullLastByteGrowsTheSlice", 100, kEndsOnAByte, 1},
        HandCase{"GrowsToTheLargestIndexEntry", 0xfffe, kEndsOnAByte, 1},
        HandCase{"RefusesToGrowPastTheLargestIndexEntry", 0xffff, kEndsOnAByte, std::nullopt},
        HandCase{"KeepsTheLargestIndexEntryWhenPaddingHasRoom", 0xffff, kLeavesPadding, 0}),
    [](const testing::TestParamInfo<HandCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The writer's own files.

TEST(ProResAlphaRuns, EverySliceTheWriterWritesEndsWithItsRunCode) {
  test::ScratchDir dir;
  fs::path file = dir.path() / "noise.mov";
  movie::Painter noise = [](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height,
                            int64_t index) {
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) {
        uint8_t* pixel = base + y * bytesPerRow + x * 4;
        uint32_t v = hash(uint32_t(x + 4096 * (y + 4096 * index)));
        pixel[0] = uint8_t(v), pixel[1] = uint8_t(v >> 8), pixel[2] = uint8_t(v >> 16);
        pixel[3] = uint8_t(v >> 24);
      }
  };
  {
    movie::Session s = movie::open(file, media::FileType::quickTimeMovie,
                                   movie::proresSettings(650, 366));
    ASSERT_EQ(movie::feed(*s.writer, *s.input, *s.adaptor, 3, 30000, 1001, noise), "");
  }
  AVFormatContext* opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, file.c_str(), nullptr, nullptr), 0);
  Ptr<AVFormatContext> demuxer(opened);
  Ptr<AVPacket> packet(av_packet_alloc());
  size_t frames = 0;
  while (av_read_frame(demuxer.get(), packet.get()) == 0) {
    prores::Frame read = prores::read(packet->data, size_t(packet->size));
    EXPECT_EQ(read.error, "") << "frame " << frames;
    EXPECT_EQ(read.header.alphaChannelType, 2u);
    EXPECT_EQ(read.header.frameSize, 8 + read.header.headerSize + read.picture.pictureSize);
    for (const prores::Slice& s : read.slices) {
      EXPECT_TRUE(s.endsWithRunCode) << where(frames, s);
      EXPECT_LT(s.paddingBits, 8u) << where(frames, s);
    }
    ++frames;
    av_packet_unref(packet.get());
  }
  EXPECT_EQ(frames, 3u);
}

}  // namespace
