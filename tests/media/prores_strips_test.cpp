// ProRes pictures coded in strips and stitched: the stitched frame must be, byte for byte,
// prores_ks's own coding of the whole picture in one context with the same options, and the
// writer's files must read as whole frames, field by field and to FFmpeg's decoder.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "platform/media/prores_frame_header.h"
#include "platform/media/prores_layout.h"
#include "platform/media/prores_strips.h"
#include "platform/media/ycbcr_conversion.h"
#include "tests/media/movie_support.h"
#include "tests/media/prores_codec.h"
#include "tests/media/prores_reader.h"
#include "tests/support/process.h"

namespace media = platform::media;

namespace {

using prores::Bytes;
using prores::decode;
using prores::encode;
using prores::hash;
using prores::picture;
using prores::Ptr;
using prores::row;
using prores::samePictures;

// ---------------------------------------------------------------------------------------------
// Where strips are cut.

struct Cut {
  // The picture's height in pixel rows, followed by the strips expected for it as count and rows
  // per strip.
  int height;
  media::Strips strips;
};
// GoogleTest finds this by argument type and prints it for a failing case in place of the raw
// bytes.
void PrintTo(const Cut& c, std::ostream* out) { *out << c.height << " rows"; }

class StripsOfHeight : public testing::TestWithParam<Cut> {};

TEST_P(StripsOfHeight, AreTheFewestOfAtMost16MacroblockRows) {
  media::Strips strips = media::proResStrips(GetParam().height);
  EXPECT_EQ(strips.count, GetParam().strips.count);
  EXPECT_EQ(strips.rows, GetParam().strips.rows);
}

// Height 1080 is 68 macroblock rows, which need 5 strips of at most 16; 68 / 5 rounded up is 14
// macroblock rows, or 224 pixel rows. Height 257 is the first to need a second strip: 17
// macroblock rows make two strips of 9, or 144 pixel rows. Up to 256 the only strip is as tall as
// the picture.
INSTANTIATE_TEST_SUITE_P(ProResStrips, StripsOfHeight,
                         testing::Values(Cut{1, {1, 1}}, Cut{16, {1, 16}}, Cut{255, {1, 255}},
                                         Cut{256, {1, 256}}, Cut{257, {2, 144}}, Cut{272, {2, 144}},
                                         Cut{273, {2, 144}}, Cut{366, {2, 192}},
                                         Cut{1080, {5, 224}}, Cut{2160, {9, 240}},
                                         Cut{65535, {256, 256}}),
                         [](const testing::TestParamInfo<Cut>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ within the suite, which the distinct heights see to.
                           return "Height" + std::to_string(info.param.height);
                         });

// Every height a frame header can hold: strips of whole macroblock rows, each holding some of
// the picture's rows, the fewest that fit, and fewer macroblock rows past the picture than strips.
TEST(ProResStrips, CoverEveryHeightWithLittlePastThePicture) {
  for (int height = 1; height <= 65535; ++height) {
    media::Strips s = media::proResStrips(height);
    int macroblockRows = (height + 15) / 16, stripRows = (s.rows + 15) / 16;
    // Rounding up twice, from pixel rows to macroblock rows and from those to strips of 16, gives
    // the fewest strips possible.
    ASSERT_EQ(s.count, (macroblockRows + 15) / 16) << height;
    ASSERT_LE(stripRows, 16) << height;
    if (s.count == 1) {
      // A lone strip is the picture itself and is not rounded up to whole macroblock rows.
      ASSERT_EQ(s.rows, height);
      continue;
    }
    ASSERT_EQ(s.rows % 16, 0) << height;
    // The last strip starts inside the picture, so it holds at least one real row.
    ASSERT_LT((s.count - 1) * s.rows, height) << height;
    ASSERT_GE(s.count * stripRows, macroblockRows) << height;
    // For 1080 rows, 5 strips of 14 macroblock rows make 70 against the picture's 68: 2 too many,
    // which is fewer than 5.
    ASSERT_LT(s.count * stripRows - macroblockRows, s.count) << height;
  }
}

// ---------------------------------------------------------------------------------------------
// prores_ks directly, opened as the writer opens it.

// A 10-bit sample of plane 0-3 (Y, Cb, Cr, A) at column x, row y.
using Samples = std::function<uint16_t(int plane, int x, int y)>;

// The picture's rows from `top`, `rows` tall; rows past the picture repeat its last.
Ptr<AVFrame> rowsOf(int width, int height, const Samples& samples, int top, int rows) {
  Ptr<AVFrame> frame = picture(width, rows);
  if (!frame) return nullptr;
  // In a picture of 161 rows, the strip of 32 that starts at row 160 holds that row 32 times. The
  // byte-for-byte comparison depends on this fill, because the rows past the picture are coded
  // together with the real ones in its last macroblock row.
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < width; ++x)
        row(*frame, plane, y)[x] = samples(plane, x, std::min(top + y, height - 1));
  return frame;
}

// The strips' packets of a picture cut `stripRows` tall.
std::vector<Bytes> encodeStrips(int width, int height, const Samples& samples, int stripRows) {
  // All strips have the same height, the last included, because encode codes them in one context
  // that takes its size from the first.
  std::vector<Ptr<AVFrame>> strips;
  for (int top = 0; top < height; top += stripRows)
    strips.push_back(rowsOf(width, height, samples, top, stripRows));
  return encode(strips);
}

std::optional<Bytes> stitch(const std::vector<Bytes>& strips, int height, size_t capacity) {
  // The spans only point into `strips`, which must outlive the call below.
  std::vector<std::span<const uint8_t>> parts(strips.begin(), strips.end());
  // The buffer is exactly `capacity` long, so the tests can set how much room stitching gets; what
  // is not used is cut off afterwards.
  Bytes frame(capacity);
  std::optional<size_t> size = media::stitchStrips(parts, uint32_t(height), frame.data(), capacity);
  if (!size) return std::nullopt;
  frame.resize(*size);
  return frame;
}

// Enough room for the stitched frame, which has one frame header where every strip brings its own.
size_t totalSize(const std::vector<Bytes>& strips) {
  size_t size = 0;
  for (const Bytes& strip : strips) size += strip.size();
  return size;
}

// ---------------------------------------------------------------------------------------------
// The stitched frame against the whole picture's.

const Samples kAlphaNoise = [](int plane, int x, int y) {
  // Each plane, column and row gives a different hash input as long as x stays below 8192, so the
  // noise does not repeat across a picture.
  uint32_t v = hash(uint32_t(plane + 4 * (x + 8192 * y)));
  // Alpha takes any of the 1024 levels, while the other planes stay within 64 to 940.
  return uint16_t(plane == 3 ? v & 1023 : 64 + v % 877);
};
const Samples kGradients = [](int plane, int x, int y) {
  // A slope of 3 per column, cut off at both ends: the top row starts at 500 and is opaque from
  // column 175, and the first column is clear from row 84. Slices thus get small alpha steps, long
  // runs, or both.
  if (plane == 3) return uint16_t(std::clamp((x - 2 * y) * 3 + 500, 0, 1023));
  return uint16_t(64 + (x * (plane + 1) + y * 3) % 877);
};
const Samples kOpaque = [](int plane, int x, int y) {
  // Constant alpha gives the longest runs: a slice of 8 macroblocks has 2048 samples, one from a
  // difference code and up to 2047 from its run code.
  return uint16_t(plane == 3 ? 1023 : 64 + (x + y * (plane + 2)) % 877);
};

// One picture to be coded both whole and in strips, and the height at which to cut it.
struct Stitching {
  std::string name;
  int width, height;
  int stripRows;  // 0: where the writer cuts
  Samples samples;
};
void PrintTo(const Stitching& s, std::ostream* out) { *out << s.name; }

class StitchedFrame : public testing::TestWithParam<Stitching> {};

TEST_P(StitchedFrame, IsTheWholePicturesCodingByteForByte) {
  const Stitching& s = GetParam();
  // The cases with a height of their own get strips far shorter than the writer's, so that small
  // pictures are stitched from several strips too.
  int stripRows = s.stripRows ? s.stripRows : media::proResStrips(s.height).rows;
  std::vector<Bytes> strips = encodeStrips(s.width, s.height, s.samples, stripRows);
  // Rounded up, since a last strip that is only partly filled counts: 161 rows in strips of 32
  // make 6.
  ASSERT_EQ(strips.size(), size_t((s.height + stripRows - 1) / stripRows));
  std::vector<Ptr<AVFrame>> whole;
  // The whole picture is exactly as tall as given, so here prores_ks fills up the last macroblock
  // row itself.
  whole.push_back(rowsOf(s.width, s.height, s.samples, 0, s.height));
  std::vector<Bytes> expected = encode(whole);
  ASSERT_EQ(expected.size(), 1u);

  std::optional<Bytes> stitched = stitch(strips, s.height, totalSize(strips));
  ASSERT_TRUE(stitched);
  EXPECT_EQ(stitched->size(), expected[0].size());
  // Compared as a bool, because EXPECT_EQ would print the contents of both frames on a failure.
  EXPECT_TRUE(*stitched == expected[0]) << "the stitched frame differs from the whole picture's";
  // It fits the frame exactly, no byte to spare.
  EXPECT_TRUE(stitch(strips, s.height, expected[0].size()));
  // One byte too few must be refused, not answered with a shortened frame.
  EXPECT_FALSE(stitch(strips, s.height, expected[0].size() - 1));
}

// The sizes put the edges in different places. 650x366 ends 10 columns and 14 rows into a
// macroblock. 1920x272 has 17 whole macroblock rows, but its two strips code 18, so a full row of
// slices has to be left out. 100x161 in strips of 32 leaves a single real row for the last strip.
INSTANTIATE_TEST_SUITE_P(
    ProResStrips, StitchedFrame,
    testing::Values(Stitching{"AlphaNoise1920x1080", 1920, 1080, 0, kAlphaNoise},
                    Stitching{"Gradients3840x2160", 3840, 2160, 0, kGradients},
                    Stitching{"GradientsPartialBothWays650x366", 650, 366, 0, kGradients},
                    Stitching{"AlphaNoisePartialBothWays650x366", 650, 366, 0, kAlphaNoise},
                    Stitching{"OpaqueOneRowOverAStrip1920x257", 1920, 257, 0, kOpaque},
                    Stitching{"AlphaNoiseWholeMacroblockRows1920x272", 1920, 272, 0, kAlphaNoise},
                    Stitching{"GradientsOneRowPastWholeRows1280x273", 1280, 273, 0, kGradients},
                    Stitching{"AlphaNoiseStripsOf16Rows17x33", 17, 33, 16, kAlphaNoise},
                    Stitching{"GradientsOneStripOf16Rows16x16", 16, 16, 16, kGradients},
                    Stitching{"OpaqueOnePixelInAStripOf16Rows1x1", 1, 1, 16, kOpaque},
                    Stitching{"AlphaNoiseLastStripOneRow100x161", 100, 161, 32, kAlphaNoise}),
    [](const testing::TestParamInfo<Stitching>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Strips that make no frame.

struct Fault {
  // A named way to spoil a good set of strips, or the height they are said to make up.
  std::string name;
  std::function<void(std::vector<Bytes>& strips, int& height)> apply;
};
void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

class StripsThatMakeNoFrame : public testing::TestWithParam<Fault> {};

TEST_P(StripsThatMakeNoFrame, AreRefused) {
  // 100 × 161 in strips of 32 rows: 6 strips, the last holding one row.
  int height = 161;
  std::vector<Bytes> strips = encodeStrips(100, height, kAlphaNoise, 32);
  ASSERT_EQ(strips.size(), 6u);
  // The unspoiled strips must stitch first, or the refusal below would prove nothing about the
  // fault.
  ASSERT_TRUE(stitch(strips, height, totalSize(strips)));
  GetParam().apply(strips, height);
  // The 4096 spare bytes rule out a lack of room as the reason for the refusal, even when the
  // fault has removed or added strips.
  EXPECT_FALSE(stitch(strips, height, totalSize(strips) + 4096));
}

// Sets the 16-bit field at `offset` of every strip's frame.
void setField(std::vector<Bytes>& strips, size_t offset, uint32_t value) {
  // Giving every strip the same value keeps them in agreement, so that only the value itself can
  // be at fault.
  for (Bytes& strip : strips) media::putBe16(strip.data() + offset, value);
}

// Byte offsets are those of the frame header: identifier at 4, header size at 8, width at 16,
// height at 18 and the interlace mode in bits 2 and 3 of byte 20. Six strips of 32 rows hold 192,
// so a height of 193 needs a seventh, and 160 leaves nothing for the sixth. Adding or removing a
// byte at a strip's end makes its length disagree with its frame_size.
INSTANTIATE_TEST_SUITE_P(
    ProResStrips, StripsThatMakeNoFrame,
    testing::Values(
        Fault{"NoStrips", [](std::vector<Bytes>& s, int&) { s.clear(); }},
        Fault{"AStripTooFew", [](std::vector<Bytes>& s, int&) { s.pop_back(); }},
        Fault{"AStripTooMany", [](std::vector<Bytes>& s, int&) { s.push_back(s.back()); }},
        Fault{"PictureTallerThanTheStrips", [](std::vector<Bytes>&, int& h) { h = 193; }},
        Fault{"PictureShorterThanTheStrips", [](std::vector<Bytes>&, int& h) { h = 160; }},
        Fault{"NoPicture", [](std::vector<Bytes>&, int& h) { h = 0; }},
        Fault{"StripsNotInWholeMacroblockRows",
              [](std::vector<Bytes>& s, int&) { setField(s, 18, 31); }},
        Fault{"StripsOfOtherWidths",
              [](std::vector<Bytes>& s, int&) { media::putBe16(s[2].data() + 16, 90); }},
        Fault{"ATruncatedStrip", [](std::vector<Bytes>& s, int&) { s[3].pop_back(); }},
        Fault{"AStripWhoseFrameSizeIsWrong",
              [](std::vector<Bytes>& s, int&) { s[1].push_back(0); }},
        Fault{"AStripWithoutIcpf", [](std::vector<Bytes>& s, int&) { s[0][4] = 'x'; }},
        Fault{"AnInterlacedStrip", [](std::vector<Bytes>& s, int&) { s[4][20] |= 1 << 2; }},
        Fault{"ASliceIndexEntryOff",
              [](std::vector<Bytes>& s, int&) {
                // The picture header follows the 8 leading bytes and the frame header.
                size_t picture = 8 + media::be16(s[5].data() + 8);
                // The upper 5 bits of the picture header's first byte are its size, and the slice
                // index comes right after it.
                size_t index = picture + (s[5][picture] >> 3);
                // With the first slice claimed to be one byte longer, the slice sizes no longer
                // add up to the picture's size.
                media::putBe16(s[5].data() + index, media::be16(s[5].data() + index) + 1);
              }}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The writer's own files.

// The BGRA picture frame `k` of the writer test paints: noise in every channel, alpha included.
void paintNoise(uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t k) {
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x) {
      // The inputs differ between all pixels of pictures below 8192 each way and between the first
      // 64 frames, after which the 32-bit value wraps.
      uint32_t v = hash(uint32_t(x + 8192 * (y + 8192 * k)));
      // One hash fills all four channels of the pixel. Copying it with memcpy puts no demand on
      // the alignment of `base`.
      std::memcpy(base + y * bytesPerRow + x * 4, &v, 4);
    }
}

// The writer's frame `k` as prores_ks codes it whole, with the writer's passes after it.
Bytes wholeFrame(int width, int height, int64_t k) {
  // The same painting as the writer is fed, in rows without padding, so that both codings start
  // from equal pixels.
  std::vector<uint8_t> bgra(size_t(width) * height * 4);
  paintNoise(bgra.data(), size_t(width) * 4, width, height, k);
  std::vector<Ptr<AVFrame>> pictures;
  pictures.push_back(picture(width, height));
  media::Planes planes;
  // The planes point into the picture's own buffers, so the conversion writes its samples straight
  // into the frame to be coded.
  for (int i = 0; i < 4; ++i) {
    planes.base[i] = pictures[0]->data[i];
    planes.bytesPerRow[i] = pictures[0]->linesize[i];
  }
  media::convertToYCbCrA444({bgra.data(), size_t(width) * 4, width, height}, planes);
  std::vector<Bytes> packets = encode(pictures);
  // An empty result stands for any failure here, and the caller asserts that it is not empty.
  if (packets.size() != 1) return {};
  media::conformFrameHeader(packets[0].data(), packets[0].size(), {1, 1, 1});
  // Where the alpha-run pass refuses the frame, the result is empty as well.
  return prores::mend(std::move(packets[0])).value_or(Bytes{});
}

struct Size {
  int width, height;
};
void PrintTo(const Size& s, std::ostream* out) { *out << s.width << "x" << s.height; }

class WritersStitchedFrames : public testing::TestWithParam<Size> {};

TEST_P(WritersStitchedFrames, ReadAsWholeFramesAndDecodeAsTheWholePictures) {
  const auto [width, height] = GetParam();
  constexpr int kFrames = 2;
  test::ScratchDir dir;
  std::filesystem::path file = dir.path() / "strips.mov";
  {
    // The session lives only in this block and is destroyed before the file is read back.
    movie::Session s = movie::open(file, media::FileType::quickTimeMovie,
                                   movie::proresSettings(width, height));
    ASSERT_EQ(movie::feed(*s.writer, *s.input, *s.adaptor, kFrames, 24, 1, paintNoise), "");
  }
  AVFormatContext* opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, file.c_str(), nullptr, nullptr), 0);
  // avformat_open_input needs the address of a plain pointer, so ownership passes to the Ptr only
  // once it has succeeded.
  Ptr<AVFormatContext> demuxer(opened);
  Ptr<AVPacket> packet(av_packet_alloc());
  // At 1920x1080 this is 68 macroblock rows of 15 slices, 1020 in all.
  uint32_t slices = uint32_t(height + 15) / 16 * media::slicesPerRow(uint32_t(width), 3);
  int64_t k = 0;
  // A read error ends this loop just as the end of the file does; the count after it tells the two
  // apart.
  for (; av_read_frame(demuxer.get(), packet.get()) == 0; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    prores::Frame read = prores::read(packet->data, size_t(packet->size));
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.header.height, uint32_t(height));
    EXPECT_EQ(read.slices.size(), slices);
    EXPECT_EQ(read.picture.deprecatedNumberOfSlices, slices);
    uint64_t sliceBytes = 0;
    for (const prores::Slice& s : read.slices) {
      sliceBytes += s.size;
      // The alpha-run pass is there for this: prores::read also accepts a slice whose last run
      // code is missing, so its empty error alone would not show it.
      EXPECT_TRUE(s.endsWithRunCode) << "slice at " << s.macroblockX << "," << s.macroblockY;
    }
    EXPECT_EQ(read.header.frameSize, uint32_t(packet->size));
    EXPECT_EQ(read.header.frameSize, 8 + read.header.headerSize + read.picture.pictureSize);
    // The picture is its header, a 2-byte index entry per slice and the slices themselves, with
    // nothing in between.
    EXPECT_EQ(read.picture.pictureSize, read.picture.headerSize + 2 * slices + sliceBytes);

    Bytes whole = wholeFrame(width, height, k);
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(Bytes(packet->data, packet->data + packet->size) == whole)
        << "the writer's frame differs from the whole picture's coding";
    // Equal bytes alone would not show that FFmpeg can decode them, so both frames are decoded as
    // well.
    Ptr<AVFrame> ours = decode({packet->data, size_t(packet->size)});
    Ptr<AVFrame> theirs = decode(whole);
    ASSERT_TRUE(ours && theirs);
    EXPECT_TRUE(samePictures(*ours, *theirs));
    // Drops this frame's data before the next read fills the packet again.
    av_packet_unref(packet.get());
  }
  EXPECT_EQ(k, kFrames);
}

// The sizes fall on both sides of the cut: 320x256 is the tallest picture that stays one strip,
// 1280x257 the shortest that takes two, and 1x1 is a single pixel in a macroblock that is
// otherwise fill.
INSTANTIATE_TEST_SUITE_P(ProResStrips, WritersStitchedFrames,
                         testing::Values(Size{1920, 1080}, Size{650, 366}, Size{1280, 257},
                                         Size{320, 256}, Size{17, 33}, Size{16, 16}, Size{1, 1}),
                         [](const testing::TestParamInfo<Size>& info) {
                           // The "x" between the numbers keeps the name within the characters
                           // GoogleTest allows.
                           return "Size" + std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
