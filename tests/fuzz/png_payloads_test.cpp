// The PNG fuzzers' structure-aware mutation: payloads taken out inflated and put back deflated
// must make a file that libpng reads, with the mutation inside it and every other byte kept.

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "fuzz/png_payloads.h"
#include "platform/graphics/png_decode.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"

namespace {

namespace png = platform::graphics::png;
using Bytes = std::vector<uint8_t>;

std::string zlibOf(const std::string& text) {
  Bytes z = fuzz::deflated(Bytes(text.begin(), text.end()), fuzz::Deflation{});
  return std::string(z.begin(), z.end());
}

const std::string kProfileText = std::string(200, 'p') + "profile";
const std::string kZtxtText = "a zTXt text, compressed";
const std::string kItxtText = "an iTXt text, compressed";

// 16 x 8 RGBA, unfiltered, its image data in 3 chunks; a profile (bytes of no real profile,
// which the decoder passes over), a zTXt and two iTXt chunks, one of them uncompressed, ahead
// of it; a chunk with a wrong CRC and 3 stray bytes after it.
Bytes sampleFile() {
  test::PngRecipe recipe;
  recipe.width = 16;
  recipe.height = 8;
  recipe.filter = 0;
  for (uint32_t i = 0; i < recipe.width * recipe.height * 4; ++i)
    recipe.samples.push_back(uint8_t(i * 7));
  recipe.idatSize = 100;
  recipe.before = test::chunk("iCCP", std::string("icc\0\0", 5) + zlibOf(kProfileText)) +
                  test::chunk("zTXt", std::string("Comment\0\0", 9) + zlibOf(kZtxtText)) +
                  test::chunk("iTXt", std::string("Plain\0\0\0en\0\0", 12) + "not compressed") +
                  test::chunk("iTXt",
                              std::string("Title\0\1\0en\0Titel\0", 17) + zlibOf(kItxtText));
  std::string wrong = test::chunk("tEXt", std::string("Author\0me", 9));
  wrong.back() ^= 1;
  recipe.after = wrong;
  std::string file = test::makePng(recipe) + "xyz";
  return Bytes(file.begin(), file.end());
}

std::string inflatedText(const Bytes& file, size_t payload) {
  const auto chunks = fuzz::chunksOf(file);
  const auto payloads = fuzz::payloadsOf(file, chunks);
  Bytes bytes = fuzz::inflated(fuzz::streamOf(file, chunks, payloads.at(payload)), 1 << 20);
  return std::string(bytes.begin(), bytes.end());
}

// The file's chunks whose CRC does not match.
size_t wrongCrcs(const Bytes& file) {
  size_t wrong = 0;
  for (const fuzz::ChunkAt& c : fuzz::chunksOf(file))
    wrong += fuzz::be32(&file[c.at + 8 + c.length]) !=
             uint32_t(crc32(0, &file[c.at + 4], c.length + 4));
  return wrong;
}

std::vector<uint8_t> libpngRgba(const Bytes& file) {
  platform::graphics::ImageRef image = png::decodeLibpng(file.data(), file.size());
  return image ? test::rgbaOf(*image) : std::vector<uint8_t>{};
}

TEST(PngPayloads, FindsTheImageDataAndEachCompressedChunk) {
  const Bytes file = sampleFile();
  const auto chunks = fuzz::chunksOf(file);
  const auto payloads = fuzz::payloadsOf(file, chunks);
  ASSERT_EQ(payloads.size(), 4u);  // the uncompressed iTXt is none
  EXPECT_TRUE(payloads[0].image);
  EXPECT_EQ(payloads[0].chunks.size(), 3u);
  EXPECT_EQ(inflatedText(file, 1), kProfileText);
  EXPECT_EQ(inflatedText(file, 2), kZtxtText);
  EXPECT_EQ(inflatedText(file, 3), kItxtText);
}

// Each payload deflated anew, in every strategy and in as many image chunks as before or in
// others: libpng reads the same pixels, the payload reads back the same, and nothing else moved.
struct Rebuild {
  fuzz::Deflation how;
  size_t imagePieces;
};

void PrintTo(const Rebuild& r, std::ostream* os) {
  static const char* const kStrategies[] = {"Default", "Filtered", "HuffmanOnly", "Rle", "Fixed"};
  *os << "Level" << r.how.level << "Window" << r.how.windowBits << kStrategies[r.how.strategy]
      << "In" << r.imagePieces << "Chunks";
}

class PngPayloadsRebuild : public testing::TestWithParam<Rebuild> {};

TEST_P(PngPayloadsRebuild, KeepsTheFileReadable) {
  const Bytes file = sampleFile();
  const auto chunks = fuzz::chunksOf(file);
  const auto payloads = fuzz::payloadsOf(file, chunks);
  const std::vector<uint8_t> pixels = libpngRgba(file);
  ASSERT_FALSE(pixels.empty());
  for (size_t p = 0; p < payloads.size(); ++p) {
    SCOPED_TRACE("payload " + std::to_string(p));
    const Bytes bytes = fuzz::inflated(fuzz::streamOf(file, chunks, payloads[p]), 1 << 20);
    const size_t pieces = payloads[p].image ? GetParam().imagePieces : 1;
    const Bytes rebuilt = fuzz::withStream(file, chunks, payloads[p],
                                           fuzz::deflated(bytes, GetParam().how), pieces);
    EXPECT_EQ(libpngRgba(rebuilt), pixels);
    EXPECT_EQ(inflatedText(rebuilt, p), inflatedText(file, p));
    EXPECT_EQ(fuzz::payloadsOf(rebuilt, fuzz::chunksOf(rebuilt))[p].chunks.size(), pieces);
    EXPECT_EQ(wrongCrcs(rebuilt), 1u);  // the tEXt's, kept as it was
    EXPECT_EQ(std::string(rebuilt.end() - 3, rebuilt.end()), "xyz");
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, PngPayloadsRebuild,
                         testing::Values(Rebuild{{0, 15, Z_DEFAULT_STRATEGY}, 3},
                                         Rebuild{{1, 9, Z_FILTERED}, 1},
                                         Rebuild{{6, 12, Z_HUFFMAN_ONLY}, 8},
                                         Rebuild{{9, 15, Z_RLE}, 3}, Rebuild{{9, 10, Z_FIXED}, 2}),
                         [](const testing::TestParamInfo<Rebuild>& info) {
                           return testing::PrintToString(info.param);
                         });

// A mutation of the inflated image data reaches the pixels: one sample changed, and libpng
// reads that one sample changed.
TEST(PngPayloads, MutatedImageDataDecodes) {
  const Bytes file = sampleFile();
  const auto chunks = fuzz::chunksOf(file);
  const auto payloads = fuzz::payloadsOf(file, chunks);
  Bytes rows = fuzz::inflated(fuzz::streamOf(file, chunks, payloads[0]), 1 << 20);
  const size_t row = 3, sample = 21, at = row * (1 + 16 * 4) + 1 + sample;
  rows[at] ^= 0xff;
  std::vector<uint8_t> expected = libpngRgba(file);
  expected[row * 16 * 4 + sample] ^= 0xff;
  EXPECT_EQ(libpngRgba(fuzz::withStream(file, chunks, payloads[0], fuzz::deflated(rows, {}), 3)),
            expected);
}

// A stream cut short gives what inflated before the cut, so that the mutation starts from there.
TEST(PngPayloads, CutStreamGivesWhatCameBefore) {
  Bytes text(5000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * i >> 3);
  Bytes stream = fuzz::deflated(text, fuzz::Deflation{0});
  stream.resize(stream.size() / 2);
  const Bytes got = fuzz::inflated(stream, 1 << 20);
  ASSERT_GT(got.size(), 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin()));
  EXPECT_EQ(fuzz::inflated(text, 1 << 20), Bytes{});  // not zlib at all
  EXPECT_EQ(fuzz::inflated(fuzz::deflated(text, {}), 100).size(), 100u);
}

}  // namespace
