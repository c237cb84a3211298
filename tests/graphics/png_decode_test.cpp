// Decoding: PngSuite against ffmpeg's decoder, the fast path against libpng, refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <random>

#include "platform/graphics/png_chunks.h"
#include "platform/graphics/png_decode.h"
#include "platform/graphics/png_unfilter.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"
#include "tests/support/process.h"

namespace {

using platform::graphics::ImageRef;
namespace png = platform::graphics::png;

// Each byte passes through uint8_t first: where char is signed, a byte of 0x80 or more would
// otherwise widen with its upper bits set and spoil the OR. The bytes 00 00 01 02 give 258. The
// caller must see to it that four bytes lie at `at`.
uint32_t readBe32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

// Where each chunk starts (its length field), up to IEND.
struct ChunkAt {
  std::string type;
  // The type lies at `at` + 4, the data at `at` + 8 and the CRC at `at` + 8 + `length`; the tests
  // below damage files by these offsets.
  size_t at;
  // Counts the data alone, so the whole chunk takes `length` + 12 bytes.
  uint32_t length;
};

// Walks the chunks from byte 8, just behind the PNG signature. CRCs are not looked at, so files
// with damaged ones are listed too. The walk ends at IEND, when fewer than 12 bytes are left, or
// at a chunk whose length runs past the file; what was found until then is returned.
std::vector<ChunkAt> chunksOf(const std::string& file) {
  std::vector<ChunkAt> out;
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t length = readBe32(file, at);
    // The loop condition keeps the subtraction from going below zero, and comparing this way round
    // adds nothing to a length that may be as large as 2^32 - 1.
    if (length > file.size() - at - 12) break;
    out.push_back({file.substr(at + 4, 4), at, length});
    if (out.back().type == "IEND") break;
    // Length, type and CRC take 4 bytes each.
    at += 12 + size_t(length);
  }
  return out;
}

// Recomputes the CRC of the chunk starting at `c.at`.
void fixCrc(std::string& file, const ChunkAt& c) {
  // A chunk's CRC covers its type and data but not its length field, hence 4 + length bytes from
  // the type on.
  std::string body = file.substr(c.at + 4, 4 + size_t(c.length));
  std::string good = test::chunk(body.substr(0, 4), body.substr(4));
  // Four bytes replace four, so the offsets in a list from chunksOf() stay valid afterwards.
  file.replace(c.at + 8 + c.length, 4, good.substr(good.size() - 4));
}

// The chunk must be there: the result of the search is dereferenced unchecked. The reference
// points into `chunks`, so callers that pass a temporary list copy the ChunkAt within the same
// statement; binding a reference to it would leave it dangling.
const ChunkAt& find(const std::vector<ChunkAt>& chunks, const std::string& type) {
  return *std::find_if(chunks.begin(), chunks.end(),
                       [&](const ChunkAt& c) { return c.type == type; });
}

// The same seed gives the same bytes on each run. Smooth samples climb by one every 7 bytes with 0
// to 2 added, so sample 70 is 10, 11 or 12, and wrap around at 256; the others are plain noise.
std::vector<uint8_t> randomSamples(size_t count, uint32_t seed, bool smooth) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = smooth ? uint8_t(i / 7 + (random() % 3)) : uint8_t(random());
  return out;
}

// The seed comes from the size, so two recipes of one size and colour type hold the same samples.
// Tests that need differing images of one size replace the samples afterwards.
test::PngRecipe randomRecipe(uint32_t width, uint32_t height, uint8_t colourType = 6) {
  test::PngRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.colourType = colourType;
  // The row size follows from the fields set above, so this comes after them. Whoever changes the
  // layout later, such as the bit depth, must make the samples anew.
  recipe.samples = randomSamples(test::rowBytes(recipe) * height, width * 31 + height, false);
  return recipe;
}

// An 8-bit RGB or RGBA recipe's samples as the RGBA a decoder should give for them.
std::vector<uint8_t> rgbaSamples(const test::PngRecipe& recipe) {
  // Any colour type but 6 is taken as three channels, so this must not be called for grey or
  // palette recipes.
  const size_t channels = recipe.colourType == 6 ? 4 : 3;
  std::vector<uint8_t> rgba;
  rgba.reserve(recipe.samples.size() / channels * 4);
  for (size_t i = 0; i < recipe.samples.size(); i += channels) {
    rgba.insert(rgba.end(), recipe.samples.begin() + i, recipe.samples.begin() + i + 3);
    // RGB has no alpha of its own and comes out opaque.
    rgba.push_back(channels == 4 ? recipe.samples[i + 3] : 255);
  }
  return rgba;
}

// Both decoders on the same bytes: the fast path may decode only what libpng decodes to the same
// pixels, and refuse only what libpng refuses.
void expectPathsAgree(const std::string& bytes, const std::string& what) {
  // The outcome notHandled is not checked here: the fast path then leaves the file to libpng, and
  // there is nothing to compare. An ASSERT that fails returns from this function alone, and the
  // calling test goes on.
  auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  ImageRef slow = png::decodeLibpng(data, bytes.size());
  {
    const std::string& on = what;
    png::FastOutcome outcome;
    ImageRef fast = png::decodeFast(data, bytes.size(), outcome);
    if (outcome == png::FastOutcome::decoded) {
      ASSERT_TRUE(fast);
      // Must stop here, since the lines below dereference `slow`.
      ASSERT_TRUE(slow) << on << ": fast path decoded what libpng refuses";
      EXPECT_EQ(fast->width(), slow->width()) << on;
      EXPECT_EQ(fast->height(), slow->height()) << on;
      EXPECT_TRUE(test::rgbaOf(*fast) == test::rgbaOf(*slow)) << on << ": pixels differ";
    } else if (outcome == png::FastOutcome::refused) {
      EXPECT_FALSE(slow) << on << ": fast path refused what libpng decodes";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// PngSuite: every file, against ffmpeg's PNG decoder.

std::vector<std::string> suiteFiles() {
  // Called to make the test parameters, so the suite's directory has to be readable before the
  // first test runs.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(test::pngsuite()))
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified; sorting keeps the order of the tests the same
  // everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

// The samples ffmpeg decodes as RGBA, scaled to 16 bits. 16-bit files are asked for at 16
// bits; the others at 8, since libswscale's widening of 8-bit formats is not exact.
std::vector<uint16_t> ffmpegRgba64(const std::filesystem::path& file, bool sixteen) {
  // The final "-" sends the raw pixels to standard output, which arrives in `o.out`: 8 bytes a
  // pixel for rgba64be, 4 for rgba.
  test::Outcome o = test::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo",
                               "-pix_fmt", sixteen ? "rgba64be" : "rgba", "-"});
  // An ASSERT cannot be used in a function that returns a value, so a failed run is reported by
  // throwing.
  if (o.status != 0) throw std::runtime_error("ffmpeg failed on " + file.string() + ": " + o.err);
  std::vector<uint16_t> out(o.out.size() / (sixteen ? 2 : 1));
  // 257 is 65535 / 255, so the widening is exact: 0x80 becomes 0x8080 and 255 becomes 65535.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = sixteen ? uint16_t(uint8_t(o.out[2 * i]) << 8 | uint8_t(o.out[2 * i + 1]))
                     : uint16_t(uint8_t(o.out[i]) * 257);
  return out;
}

// The sRGB transfer curve for linear light from 0 to 1: a straight piece near black, a power curve
// above it. 0.5 encodes to about 0.735. Input outside the range is clamped first.
double srgbEncode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// The parameter is a file name within the suite's directory, extension included.
class PngSuiteTest : public testing::TestWithParam<std::string> {};

// Each sample of the drawn image is compared with a value worked out from ffmpeg's: reduced to 8
// bits, brought to sRGB where the file's gamma calls for it, and multiplied by alpha.
TEST_P(PngSuiteTest, DecodesAsReferenceOrYieldsNoImage) {
  const std::filesystem::path file = test::pngsuite() / GetParam();
  const std::string bytes = test::readFile(file);
  ImageRef image = test::decodePng(bytes);
  // Comes before the early return below, so that the corrupt files go through both decoders as
  // well.
  expectPathsAgree(bytes, GetParam());
  // PngSuite's names for its corrupt files start with x; these must give no image.
  if (GetParam()[0] == 'x') {
    EXPECT_FALSE(image);
    return;
  }
  ASSERT_TRUE(image);
  auto stream = test::probe(file, {"-show_streams"});
  EXPECT_EQ(image->width(), std::stoll(stream["width"]));
  EXPECT_EQ(image->height(), std::stoll(stream["height"]));

  // PngSuite tags colour with gAMA alone, but for the ccwn* files, which add cHRM: the colour
  // tests cover that conversion, so here only their alpha is compared. A gAMA within 5 % of
  // 1/2.2 (the g04* files' 0.45) is sRGB's, as libpng's simplified reader takes it.
  double decodeExponent = 1 / 2.4;  // unused when untagged
  bool tagged = false;
  for (const auto& c : chunksOf(bytes))
    if (c.type == "gAMA") {
      // gAMA holds the exponent times 100000 as the first four bytes of its data, so 45000 reads
      // as 0.45.
      const double gamma = readBe32(bytes, c.at + 8) / 100000.0;
      decodeExponent = 1 / gamma;
      // 0.45 * 2.2 is 0.99, one percent off, and counts as sRGB; a gamma of 1.0 gives 2.2, far
      // outside, and its samples are converted below.
      tagged = std::abs(gamma * 2.2 - 1) > 0.05;
    }
  // rfind() from position 0 can match at the very start only, which makes this a test for a
  // prefix.
  const bool checkColour = GetParam().rfind("ccwn", 0) != 0;

  // Signature (8 bytes), IHDR's length and type (8), width (4) and height (4) come before the
  // depth at byte 24; the colour type follows it.
  const uint8_t depth = uint8_t(bytes[24]), colourType = uint8_t(bytes[25]);
  std::vector<uint16_t> reference = ffmpegRgba64(file, depth == 16);
  // ffmpeg 5.1 compares the tRNS key of 1- to 4-bit grey with samples already widened to 8 bits,
  // so it never matches; the key is applied here instead.
  if (colourType == 0 && depth < 8)
    for (const auto& c : chunksOf(bytes))
      if (c.type == "tRNS") {
        // Scales the key just as the grey samples were scaled. At depth 2 the factor is 255 / 3 =
        // 85, so key 2 becomes 170 and then 170 * 257 = 43690.
        uint16_t key = uint16_t((uint8_t(bytes[c.at + 8]) << 8 | uint8_t(bytes[c.at + 9])) *
                                (255 / ((1 << depth) - 1)) * 257);
        // One step is one pixel of four samples. In grey, red equals green and blue, so comparing
        // red is enough.
        for (size_t p = 0; p < reference.size(); p += 4)
          if (reference[p] == key) reference[p + 3] = 0;
      }
  std::vector<uint8_t> out = test::drawn(*image);
  // Ends the test on a mismatch, as the loop below indexes both buffers with the same position.
  ASSERT_EQ(reference.size(), out.size());
  int worst = 0;
  size_t worstAt = 0;
  int worstOurs = 0;
  double worstWanted = 0;
  unsigned worstSample = 0;
  for (size_t p = 0; p < out.size() / 4; ++p) {
    // 16 bits down to 8, rounded to nearest by adding half the divisor: 65535 gives 255 and 0x8080
    // gives 128. The product stays below 2^24, so it cannot overflow.
    unsigned a = (reference[p * 4 + 3] * 255u + 32767) / 65535;
    for (int ch = 0; ch < 4; ++ch) {
      unsigned v = (reference[p * 4 + ch] * 255u + 32767) / 65535;
      // Stands as it is for the alpha channel; the colour channels replace it below.
      double expected = a;
      if (ch < 3) {
        // A tagged sample is raised to 1 / gamma to reach linear light and then encoded as sRGB.
        double colour = tagged ? 255 * srgbEncode(std::pow(v / 255.0, decodeExponent)) : v;
        // Rounds twice, first the colour to 8 bits and then its product with alpha. Untagged 200
        // under alpha 128 gives 200 * 128 / 255 = 100.4, so 100.
        expected = std::floor(std::floor(colour + 0.5) * a / 255 + 0.5);
        // Skips the three colour channels alone; the pass with `ch` at 3 still compares alpha.
        if (!checkColour) continue;
      }
      // The drawn pixels lie as blue, green, red, alpha, so red (`ch` 0) is read at index 2 and
      // blue (`ch` 2) at index 0.
      int ours = out[p * 4 + (ch < 3 ? 2 - ch : 3)];
      int diff = std::abs(ours - int(expected));
      // Keeps just the largest difference, so a bad file gives one message with the sample that
      // was furthest off rather than one for each sample.
      if (diff > worst)
        worst = diff, worstAt = p * 4 + size_t(ch), worstOurs = ours, worstWanted = expected,
        worstSample = v;
    }
  }
  // A difference of one step passes, since the two sides round at different points; two steps
  // fail.
  EXPECT_LE(worst, 1) << "sample " << worstAt << " of " << GetParam() << ": " << worstOurs
                      << " where " << worstWanted << " was expected from " << worstSample;
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteTest, testing::ValuesIn(suiteFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // Drops ".png": googletest takes letters, digits and underscores in
                           // test names, and no dot.
                           return info.param.substr(0, info.param.size() - 4);
                         });

// ---------------------------------------------------------------------------------------------
// The fast path against libpng on what renderers write.

struct FastCase {
  const char* name;
  uint32_t width, height;
  uint8_t colourType;
  // 0 to 4 are PNG's filter types: None, Sub, Up, Average and Paeth.
  int filter;
  size_t idatSize;
  // The compression level; at 0 deflate stores the bytes uncompressed.
  int level;
  bool smooth;
};

// googletest finds this by the argument's type and prints the case's name in messages, where it
// would otherwise dump the struct's bytes.
void PrintTo(const FastCase& c, std::ostream* os) { *os << c.name; }

class FastPathTest : public testing::TestWithParam<FastCase> {};

TEST_P(FastPathTest, DecodesWhatLibpngDecodes) {
  const FastCase& c = GetParam();
  test::PngRecipe recipe = randomRecipe(c.width, c.height, c.colourType);
  recipe.filter = c.filter;
  recipe.idatSize = c.idatSize;
  recipe.level = c.level;
  // Replaces the samples the recipe came with, keeping their number, so that the case's `smooth`
  // decides what they look like.
  recipe.samples = randomSamples(recipe.samples.size(), c.width * 7 + c.height, c.smooth);
  const std::string bytes = test::makePng(recipe);
  // The result is dereferenced straight away, so each layout in the table has to be one that
  // libpng decodes.
  const std::vector<uint8_t> slow = test::rgbaOf(
      *png::decodeLibpng(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  png::FastOutcome outcome;
  ImageRef fast = png::decodeFast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  outcome);
  // Has to hold before `fast` is dereferenced below.
  ASSERT_EQ(outcome, png::FastOutcome::decoded);
  EXPECT_TRUE(test::rgbaOf(*fast) == slow);
  // Against the samples themselves, so that a fault shared by both decoders shows too.
  EXPECT_TRUE(test::rgbaOf(*fast) == rgbaSamples(recipe));
}

// Widths of 17 and 19 pixels leave a remainder after groups of 2, 4, 8 or 16, so the ends of rows
// are tried along with their middles. The single pixel and the single column have no left
// neighbour at all.
INSTANTIATE_TEST_SUITE_P(Layouts, FastPathTest,
                         testing::Values(FastCase{"RgbaNone", 17, 5, 6, 0, 0, 6, false},
                                         FastCase{"RgbaSub", 17, 5, 6, 1, 0, 6, false},
                                         FastCase{"RgbaUp", 17, 5, 6, 2, 0, 6, false},
                                         FastCase{"RgbaAverage", 17, 5, 6, 3, 0, 6, false},
                                         FastCase{"RgbaPaeth", 17, 5, 6, 4, 0, 6, false},
                                         FastCase{"RgbSub", 19, 5, 2, 1, 0, 6, false},
                                         FastCase{"RgbUp", 19, 5, 2, 2, 0, 6, false},
                                         FastCase{"RgbAverage", 19, 5, 2, 3, 0, 6, false},
                                         FastCase{"RgbPaeth", 19, 5, 2, 4, 0, 6, false},
                                         FastCase{"OnePixel", 1, 1, 6, 4, 0, 6, false},
                                         FastCase{"OneColumnRgb", 1, 9, 2, -1, 0, 6, false},
                                         FastCase{"AllFiltersSmooth", 301, 11, 6, -1, 0, 9, true},
                                         FastCase{"ManyIdatChunks", 64, 20, 6, -1, 7, 1, false},
                                         FastCase{"StoredBlocks", 40, 10, 2, -1, 0, 0, false}),
                         [](const testing::TestParamInfo<FastCase>& info) {
                           return info.param.name;
                         });

// The SIMD loops against the portable ones on random rows, every filter, both pixel sizes, and
// a row done in two pieces against the row done at once.
TEST(FastPath, UnfiltersAlikeOnEveryPath) {
  std::mt19937 random(11);
  for (int bpp : {3, 4})
    for (int filter = 1; filter <= 4; ++filter)
      for (size_t width : {1, 2, 5, 64, 1001}) {
        // Widths 1 and 2 give rows of 3 to 8 bytes, shorter than a 16-byte vector, and 1001 a long
        // row with an odd pixel at its end.
        const size_t bytes = width * size_t(bpp);
        for (int trial = 0; trial < 40; ++trial) {
          // The spare byte past the row's end is compared along with the rest, so a loop that
          // changes it, where the portable one does not, fails the test.
          std::vector<uint8_t> prior(bytes + 1), row(bytes + 1);
          for (auto& v : prior) v = uint8_t(random());
          // Odd trials take any byte; even ones stay from 0 to 7, like the small differences that
          // filtering a smooth image leaves.
          for (auto& v : row) v = uint8_t(random() % (trial % 2 ? 256 : 8));
          std::vector<uint8_t> simd = row, plain = row;
          // The two numbers after `prior` are the byte range to do within the row; the last
          // argument chooses the SIMD loops or the portable ones.
          png::unfilterRow(simd.data(), prior.data(), 0, bytes, bpp, filter, true);
          png::unfilterRow(plain.data(), prior.data(), 0, bytes, bpp, filter, false);
          ASSERT_EQ(simd, plain) << "filter " << filter << " bpp " << bpp << " width " << width;
          // Falls between whole pixels: width 5 at 3 bytes a pixel gives 2 * 3 = 6. For width 1 it
          // is 0, so the first piece is empty and the second does the whole row.
          const size_t middle = width / 2 * size_t(bpp);
          for (bool useSimd : {true, false}) {
            std::vector<uint8_t> pieces = row;
            png::unfilterRow(pieces.data(), prior.data(), 0, middle, bpp, filter, useSimd);
            // Must follow the first piece: Sub, Average and Paeth predict from the pixel to the
            // left, which for this piece's first pixel is the last one the first piece has
            // restored.
            png::unfilterRow(pieces.data(), prior.data(), middle, bytes, bpp, filter, useSimd);
            ASSERT_EQ(pieces, plain) << "in two pieces, simd " << useSimd << ", filter " << filter
                                     << " bpp " << bpp << " width " << width;
          }
        }
      }
}

// Four Average or Paeth rows at once against the same rows one by one, on both paths, both pixel
// sizes, from the narrowest rows taken to rows far wider than the slant, under a top row and
// under another row.
TEST(FastPath, UnfiltersFourRowsAsOneByOne) {
  std::mt19937 random(13);
  for (int filter : {3, 4})
    for (int bpp : {3, 4})
      for (size_t width : {4, 5, 7, 64, 1001})
        for (bool top : {true, false}) {
          // Rows lie one filter type byte apart, as in an inflated image. `rows` starts at the
          // first row's pixels, so the byte behind each row's pixels is where the next row's
          // filter type sits; it is compared too and must come through unchanged.
          const size_t bytes = width * size_t(bpp), stride = bytes + 1;
          // Left at zero for a top row: PNG filters the first row as if a row of zeros lay above
          // it.
          std::vector<uint8_t> prior(bytes + 1), rows(4 * stride + 1);
          if (!top)
            for (auto& v : prior) v = uint8_t(random());
          for (auto& v : rows) v = uint8_t(random());
          std::vector<uint8_t> expected = rows;
          // Goes from the top down, because each row is predicted from the restored row above it.
          // Row 0 takes `prior`, the others the row one stride earlier in the same buffer.
          for (size_t r = 0; r < 4; ++r) {
            uint8_t* row = expected.data() + r * stride;
            png::unfilterRow(row, r ? row - stride : prior.data(), 0, bytes, bpp, filter, false);
          }
          // Both paths are held against the portable single-row loop, which the test before this
          // one compares with the SIMD one.
          for (bool simd : {true, false}) {
            std::vector<uint8_t> four = rows;
            png::unfilterFourRows(four.data(), prior.data(), stride, bytes, bpp, filter, simd);
            ASSERT_EQ(four, expected) << "filter " << filter << ", simd " << simd << ", bpp " << bpp
                                      << ", width " << width << ", top " << top;
          }
        }
}

// An indexed image, a grey one and an RGB one with a transparent colour. The outcome has to be
// notHandled rather than refused, since these are valid files and the whole decoder must still
// give an image.
TEST(FastPath, LeavesOtherLayoutsToLibpng) {
  test::PngRecipe palette = randomRecipe(4, 4, 3);
  palette.bitDepth = 8;
  // One index byte for each of the 4 * 4 pixels, all naming entry 0, the single colour in the
  // three-byte PLTE below.
  palette.samples.assign(16, 0);
  palette.before = test::chunk("PLTE", std::string(3, '\x7f'));
  test::PngRecipe grey = randomRecipe(4, 4, 0);
  test::PngRecipe keyed = randomRecipe(4, 4, 2);
  // For RGB the key is three 16-bit samples, hence six bytes.
  keyed.before = test::chunk("tRNS", std::string(6, '\0'));
  for (const auto& recipe : {palette, grey, keyed}) {
    std::string bytes = test::makePng(recipe);
    png::FastOutcome outcome;
    png::decodeFast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), outcome);
    EXPECT_EQ(outcome, png::FastOutcome::notHandled);
    EXPECT_TRUE(test::decodePng(bytes));
  }
}

// A small file changed one byte at a time, with and without its chunk's CRC made good again, so
// that changes reach every check of both decoders.
TEST(FastPath, AgreesWithLibpngOnDamagedFiles) {
  test::PngRecipe recipe = randomRecipe(6, 4, 6);
  recipe.idatSize = 40;
  // The length is given because the text holds a null between keyword and value, where a plain C
  // string would end.
  recipe.before = test::chunk("tEXt", std::string("k\0v", 3));
  const std::string good = test::makePng(recipe);
  const auto chunks = chunksOf(good);
  // Starts behind the 8-byte signature, which stays whole. The flips change the lowest bit, the
  // highest bit and all eight.
  for (size_t at = 8; at < good.size(); ++at)
    for (uint8_t flip : {0x01, 0x80, 0xff})
      for (bool repair : {false, true}) {
        std::string bytes = good;
        bytes[at] = char(bytes[at] ^ flip);
        // Applies to a changed type or data byte. A change in a length field or in a CRC itself
        // lies outside the range and stays as it is. The offsets come from the good file and still
        // hold, as changing a byte moves nothing.
        if (repair)
          for (const auto& c : chunks)
            if (at >= c.at + 4 && at < c.at + 8 + c.length) fixCrc(bytes, c);
        expectPathsAgree(bytes, "byte " + std::to_string(at) + " ^ " + std::to_string(flip) +
                                    (repair ? " with CRC" : ""));
      }
}

// A lower-case first letter marks tEXt as ancillary, so a bad CRC there costs the chunk and not
// the image. For critical chunks, the IhdrCrc and IdatCrc cases below expect the opposite.
TEST(FastPath, IgnoresDamagedAncillaryChunks) {
  test::PngRecipe recipe = randomRecipe(5, 3, 6);
  recipe.before = test::chunk("tEXt", "comment");
  std::string bytes = test::makePng(recipe);
  const ChunkAt text = find(chunksOf(bytes), "tEXt");
  bytes[text.at + 8 + text.length] ^= 1;  // its CRC
  png::FastOutcome outcome;
  EXPECT_TRUE(
      png::decodeFast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), outcome));
  EXPECT_TRUE(png::decodeLibpng(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Decode, UsesTheDefaultImageOfAnAnimatedFile) {
  test::PngRecipe recipe = randomRecipe(4, 3, 6);
  test::PngRecipe other = randomRecipe(4, 3, 6);
  // Both recipes start with the same samples, being of one size; filling this one makes a decoder
  // that picks the second frame give 0x55 all over.
  other.samples.assign(other.samples.size(), 0x55);
  // Sequence number 0, width 4, height 3 and offsets 0, 0; then a delay of 1/1 second and zero for
  // both the dispose and the blend operation.
  std::string fctl = test::be32(0) + test::be32(4) + test::be32(3) + test::be32(0) + test::be32(0) +
                     std::string("\0\1\0\1\0\0", 6);
  // acTL announces two frames and endless repeats. An fcTL ahead of IDAT makes the default image
  // the first frame of the animation.
  recipe.before = test::chunk("acTL", test::be32(2) + test::be32(0)) + test::chunk("fcTL", fctl);
  // A complete file is made just to borrow its compressed stream, which fdAT carries behind a
  // sequence number.
  const std::string otherFile = test::makePng(other);
  const ChunkAt idat = find(chunksOf(otherFile), "IDAT");
  // fcTL and fdAT share one run of sequence numbers, so after the 0 above these are 1 and 2.
  // substr(4) drops the old number from `fctl`.
  recipe.after = test::chunk("fcTL", test::be32(1) + fctl.substr(4)) +
                 test::chunk("fdAT", test::be32(2) + otherFile.substr(idat.at + 8, idat.length));
  ImageRef image = test::decodePng(test::makePng(recipe));
  ASSERT_TRUE(image);
  std::vector<uint8_t> expected = recipe.samples;
  EXPECT_TRUE(test::rgbaOf(*image) == expected);
}

// 256 * 256 pixels hold each 16-bit value once. Keeping just the high byte would fail here: 129
// scales to 129 / 257 = 0.502 and rounds to 1, while its high byte is 0.
TEST(Decode, RoundsSixteenBitSamplesToNearest) {
  test::PngRecipe recipe;
  recipe.width = 256;
  recipe.height = 256;
  recipe.bitDepth = 16;
  recipe.colourType = 0;
  for (unsigned v = 0; v < 65536; ++v)
    recipe.samples.insert(recipe.samples.end(), {uint8_t(v >> 8), uint8_t(v)});
  ImageRef image = test::decodePng(test::makePng(recipe));
  ASSERT_TRUE(image);
  std::vector<uint8_t> rgba = test::rgbaOf(*image);
  // Pixel `v` holds the grey value `v`, and `v` * 4 is its red sample.
  for (unsigned v = 0; v < 65536; ++v)
    ASSERT_EQ(rgba[v * 4], std::lround(v * 255.0 / 65535)) << "sample " << v;
}

// Frames of one size take over the memory of the image released last: an image still held keeps
// its own, and one decoded into taken-over memory shows nothing of the image before.
TEST(Decode, ImagesOfOneSizeNeverShareMemory) {
  auto frame = [](uint32_t seed) {
    test::PngRecipe recipe = randomRecipe(33, 7);
    // Needed because recipes of one size would otherwise all hold the same samples, and a mix-up
    // between images would not show.
    recipe.samples = randomSamples(recipe.samples.size(), seed, false);
    return recipe;
  };
  const test::PngRecipe first = frame(1), second = frame(2), third = frame(3);
  ImageRef held = test::decodePng(test::makePng(first));
  ImageRef next = test::decodePng(test::makePng(second));
  ASSERT_TRUE(held && next);
  EXPECT_TRUE(test::rgbaOf(*held) == rgbaSamples(first));
  EXPECT_TRUE(test::rgbaOf(*next) == rgbaSamples(second));
  // Releases one image while `next` is still held, so the decode that follows may reuse the first
  // one's memory but not that of `next`. Both are compared again at the end.
  held.reset();
  ImageRef after = test::decodePng(test::makePng(third));
  ASSERT_TRUE(after);
  EXPECT_TRUE(test::rgbaOf(*after) == rgbaSamples(third));
  EXPECT_TRUE(test::rgbaOf(*next) == rgbaSamples(second));
}

// ---------------------------------------------------------------------------------------------
// Files that must yield no image, in a layout the fast path takes and in one only libpng takes.

struct Broken {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing. The recipe comes by
  // value and may be changed freely.
  std::string (*make)(test::PngRecipe recipe);
};

void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

// Makes a file whose header disagrees with its pixel data, which stays as the recipe gave it.
std::string withIhdr(test::PngRecipe recipe, uint32_t width, uint32_t height, uint8_t depth) {
  std::string bytes = test::makePng(recipe);
  auto chunks = chunksOf(bytes);
  // Nine bytes from offset 16: width, height and depth. The colour type and the fields after it
  // keep their values.
  bytes.replace(16, 9, test::be32(width) + test::be32(height) + std::string(1, char(depth)));
  // Without this both decoders could refuse the file for its CRC, and the changed fields would go
  // untested.
  fixCrc(bytes, chunks[0]);
  return bytes;
}

// Takes the stream out of the file's first IDAT chunk, cuts `cut` bytes off its end, sets the byte
// `from` places before the end (1 is the last, 0 changes none), adds eight zeros if asked, and
// puts it back in a new chunk with matching length and CRC. The recipe must put its stream in one
// chunk, and `cut` must not exceed its length.
std::string damageIdat(test::PngRecipe recipe, size_t from, size_t cut, char fill, bool addZeros) {
  std::string bytes = test::makePng(recipe);
  const ChunkAt idat = find(chunksOf(bytes), "IDAT");
  std::string z = bytes.substr(idat.at + 8, idat.length);
  if (cut) z.resize(z.size() - cut);
  if (from) z[z.size() - from] = fill;
  if (addZeros) z += std::string(8, '\0');
  return bytes.substr(0, idat.at) + test::chunk("IDAT", z) +
         bytes.substr(idat.at + 12 + idat.length);
}

// Each entry breaks one thing and leaves the rest as it was. The sizes at the limit are close:
// 16385 * 16384 pixels is 16384 more than 2^28.
const Broken kBroken[] = {
    {"IhdrCrc",
     [](test::PngRecipe s) {
       std::string b = test::makePng(s);
       // IHDR's data is 13 bytes from offset 16, so its CRC starts at 29.
       b[29] ^= 1;
       return b;
     }},
    {"IdatCrc",
     [](test::PngRecipe s) {
       std::string b = test::makePng(s);
       const ChunkAt c = find(chunksOf(b), "IDAT");
       b[c.at + 8 + c.length] ^= 1;
       return b;
     }},
    {"LastOfManyIdatCrc",
     [](test::PngRecipe s) {
       s.idatSize = 16;
       std::string b = test::makePng(s);
       const std::vector<ChunkAt> chunks = chunksOf(b);
       // A reference into `chunks`, which is why the list is kept in a variable of its own here.
       const ChunkAt& c = chunks[chunks.size() - 2];  // before IEND
       b[c.at + 8 + c.length] ^= 1;
       return b;
     }},
    {"IendCrc",
     [](test::PngRecipe s) {
       std::string b = test::makePng(s);
       // The file ends with IEND's CRC, so this is that CRC's last byte.
       b[b.size() - 1] ^= 1;
       return b;
     }},
    {"MissingIdat",
     [](test::PngRecipe s) {
       std::string b = test::makePng(s);
       const ChunkAt c = find(chunksOf(b), "IDAT");
       // The other chunks stay intact, so nothing but the absence of pixel data is wrong.
       return b.erase(c.at, 12 + c.length);
     }},
    {"CutShort", [](test::PngRecipe s) { return damageIdat(s, 0, 12, 0, false); }},
    {"BadChecksum", [](test::PngRecipe s) { return damageIdat(s, 1, 0, '\x5a', false); }},
    {"DataAfterStream", [](test::PngRecipe s) { return damageIdat(s, 0, 0, 0, true); }},
    {"BadFilterType",
     [](test::PngRecipe s) {
       // PNG knows filter types 0 to 4. Checksums are made over the bad type, so it shows up only
       // once the stream is inflated.
       s.filter = 5;
       return test::makePng(s);
     }},
    {"TooMuchData",
     [](test::PngRecipe s) { return withIhdr(s, s.width, s.height - 1, s.bitDepth); }},
    {"BadDepth", [](test::PngRecipe s) { return withIhdr(s, s.width, s.height, 3); }},
    {"ZeroWidth", [](test::PngRecipe s) { return withIhdr(s, 0, s.height, s.bitDepth); }},
    {"Huge", [](test::PngRecipe s) { return withIhdr(s, 100000, 100000, s.bitDepth); }},
    {"OverPixelLimit", [](test::PngRecipe s) { return withIhdr(s, 16385, 16384, s.bitDepth); }},
    {"UnknownCriticalChunk",
     [](test::PngRecipe s) {
       // An upper-case first letter marks a chunk as critical, which a decoder that does not know
       // it may not skip.
       s.before = test::chunk("QUUX", "?");
       return test::makePng(s);
     }},
    {"IdatSplitByOtherChunk",
     [](test::PngRecipe s) {
       std::string b = test::makePng(s);
       const ChunkAt c = find(chunksOf(b), "IDAT");
       std::string z = b.substr(c.at + 8, c.length);
       // Each chunk is well formed, and the two IDAT pieces joined give a sound stream; the fault
       // lies in their order alone, as PNG wants IDAT chunks to follow one another directly.
       return b.substr(0, c.at) + test::chunk("IDAT", z.substr(0, 10)) + test::chunk("tEXt", "a") +
              test::chunk("IDAT", z.substr(10)) + b.substr(c.at + 12 + c.length);
     }},
};

class BrokenTest : public testing::TestWithParam<std::tuple<Broken, uint8_t>> {};

TEST_P(BrokenTest, YieldsNoImage) {
  const auto& [broken, colourType] = GetParam();
  test::PngRecipe recipe = randomRecipe(9, 6, colourType);
  if (colourType == 0) {
    recipe.bitDepth = 16;
    // Sixteen-bit rows are twice as long as those the recipe was made with, so the samples are
    // made again after the depth is set.
    recipe.samples = randomSamples(test::rowBytes(recipe) * recipe.height, 3, false);
  }
  const std::string bytes = broken.make(recipe);
  EXPECT_FALSE(test::decodePng(bytes));
  // Also holds the fast path to refusing nothing that libpng would decode.
  expectPathsAgree(bytes, broken.name);
}

// Each breakage runs twice, once as RGBA and once as 16-bit grey, and the suffix below keeps the
// two names apart.
INSTANTIATE_TEST_SUITE_P(Files, BrokenTest,
                         testing::Combine(testing::ValuesIn(kBroken), testing::Values(6, 0)),
                         [](const testing::TestParamInfo<std::tuple<Broken, uint8_t>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == 6 ? "Rgba8" : "Grey16");
                         });

// ---------------------------------------------------------------------------------------------
// Inflating damaged and sound streams. The left half of each row repeats every 5 rows, with the
// filter types, and the right half is noise: the stream has matches reaching about 20 KiB back
// between literals.

struct RouteSize {
  const char* name;
  uint32_t width, height;
  uint8_t colourType;
};

void PrintTo(const RouteSize& s, std::ostream* os) { *os << s.name; }

// Raw sizes run from 96000 bytes to over 6 MB. 1403 rows are a multiple neither of 4 nor of 5, and
// the last entry puts 6.4 million bytes in one row, which is first and last at once.
const RouteSize kRouteSizes[] = {
    {"Small", 200, 120, 6},
    {"FourMiB", 1024, 1024, 6},
    {"RgbOddHeight", 1500, 1403, 2},
    {"OneRow", 1600000, 1, 6},
};

// Tiny IDAT chunks end the stream at every offset. A bad filter type in the last row only must be
// seen too. A bad CRC is put in the
// first IDAT chunk, in the last, and in an empty one among them.
enum class StreamDamage {
  none,
  cutMidway,
  dataAfterEnd,
  badChecksum,
  badFilterType,
  badFilterTypeInLastRow,
  tinyIdat,
  tinyIdatDataAfterEnd,
  badCrcInFirstIdat,
  badCrcInLastIdat,
  badCrcInEmptyIdat
};
// Indexed by the enumerator's value, so a new kind of damage has to be added at the same place in
// both lists, and to kEveryDamage to be run.
const char* const kDamageNames[] = {"Sound",
                                    "CutMidway",
                                    "DataAfterEnd",
                                    "BadChecksum",
                                    "BadFilterType",
                                    "BadFilterTypeInLastRow",
                                    "TinyIdat",
                                    "TinyIdatDataAfterEnd",
                                    "BadCrcInFirstIdat",
                                    "BadCrcInLastIdat",
                                    "BadCrcInEmptyIdat"};
const auto kEveryDamage = testing::Values(
    StreamDamage::none, StreamDamage::cutMidway, StreamDamage::dataAfterEnd,
    StreamDamage::badChecksum, StreamDamage::badFilterType, StreamDamage::badFilterTypeInLastRow,
    StreamDamage::tinyIdat, StreamDamage::tinyIdatDataAfterEnd, StreamDamage::badCrcInFirstIdat,
    StreamDamage::badCrcInLastIdat, StreamDamage::badCrcInEmptyIdat);

// With rows of 4097 bytes, five rows back is 20485 bytes, within deflate's window of 32 KiB, so
// the repeated halves can be coded as matches.
test::PngRecipe repeatingRecipe(const RouteSize& size) {
  test::PngRecipe recipe = randomRecipe(size.width, 5, size.colourType);
  // Moving leaves the recipe's samples empty, and the loop below fills them again for the full
  // height.
  std::vector<uint8_t> block = std::move(recipe.samples);
  recipe.height = size.height;
  const size_t row = test::rowBytes(recipe), half = row / 2;
  // The noise takes the larger part when a row has an odd number of bytes, so the two parts always
  // add up to one row.
  std::vector<uint8_t> noise = randomSamples((row - half) * size.height, 5, false);
  for (uint32_t y = 0; y < size.height; ++y) {
    const auto from = block.begin() + (y % 5) * row;
    recipe.samples.insert(recipe.samples.end(), from, from + half);
    recipe.samples.insert(recipe.samples.end(), noise.begin() + y * (row - half),
                          noise.begin() + (y + 1) * (row - half));
  }
  recipe.level = 1;
  return recipe;
}

// Builds the file for one kind of damage, checks the fast path's outcome against the one expected
// for it, and then compares both decoders.
void expectOnlySoundStreamsDecode(const RouteSize& size, StreamDamage damage) {
  test::PngRecipe recipe = repeatingRecipe(size);
  std::string bytes;
  switch (damage) {
    case StreamDamage::none: bytes = test::makePng(recipe); break;
    case StreamDamage::cutMidway: {
      const std::string whole = test::makePng(recipe);
      // The length comes from a first build of the same recipe. The shortened stream goes back
      // under a good CRC, so its early end is what the decoder meets.
      bytes = damageIdat(recipe, 0, find(chunksOf(whole), "IDAT").length / 2, 0, false);
      break;
    }
    case StreamDamage::dataAfterEnd: bytes = damageIdat(recipe, 0, 0, 0, true); break;
    case StreamDamage::badChecksum: bytes = damageIdat(recipe, 1, 0, '\x5a', false); break;
    case StreamDamage::badFilterType:
      recipe.filter = 5;
      bytes = test::makePng(recipe);
      break;
    case StreamDamage::badFilterTypeInLastRow:
      for (uint32_t y = 0; y < size.height; ++y)
        recipe.rowFilters.push_back(y + 1 < size.height ? int(y % 5) : 5);
      bytes = test::makePng(recipe);
      break;
    case StreamDamage::tinyIdat:
      recipe.idatSize = 7;
      bytes = test::makePng(recipe);
      break;
    case StreamDamage::tinyIdatDataAfterEnd:
      recipe.idatSize = 7;
      // The added chunk is well formed, but its one byte lies beyond the end of the zlib stream.
      recipe.after = test::chunk("IDAT", std::string(1, '\0'));
      bytes = test::makePng(recipe);
      break;
    case StreamDamage::badCrcInFirstIdat:
    case StreamDamage::badCrcInLastIdat:
    case StreamDamage::badCrcInEmptyIdat: {
      recipe.idatSize = 8192;
      bytes = test::makePng(recipe);
      std::vector<ChunkAt> idat = chunksOf(bytes);
      // The offsets still refer to the whole file, so dropping the other chunks from the list does
      // no harm.
      std::erase_if(idat, [](const ChunkAt& c) { return c.type != "IDAT"; });
      const ChunkAt& c = damage == StreamDamage::badCrcInFirstIdat  ? idat.front()
                         : damage == StreamDamage::badCrcInLastIdat ? idat.back()
                                                                    : idat[idat.size() / 2];
      // The chunk's CRC, or that of an empty chunk put after it.
      size_t crc = c.at + 8 + c.length;
      if (damage == StreamDamage::badCrcInEmptyIdat) {
        // Goes right behind the chosen chunk, whose CRC takes the four bytes at `crc`. `c` refers
        // to the list and not to `bytes`, so the insertion leaves it valid.
        bytes.insert(crc + 4, test::chunk("IDAT", ""));
        // Past the old CRC (4) and the new chunk's length and type (8); an empty chunk has its CRC
        // right there.
        crc += 4 + 8;
      }
      bytes[crc] ^= 1;
      break;
    }
  }
  const bool sound = damage == StreamDamage::none || damage == StreamDamage::tinyIdat;
  png::FastOutcome outcome;
  ImageRef fast = png::decodeFast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  outcome);
  // A bad filter type or a bad IDAT CRC is final for the fast path. A stream that ends early, runs
  // on or fails its checksum counts as notHandled instead, which leaves the verdict to libpng.
  const bool refused = damage == StreamDamage::badFilterType ||
                       damage == StreamDamage::badFilterTypeInLastRow ||
                       damage == StreamDamage::badCrcInFirstIdat ||
                       damage == StreamDamage::badCrcInLastIdat ||
                       damage == StreamDamage::badCrcInEmptyIdat;
  EXPECT_EQ(outcome, sound     ? png::FastOutcome::decoded
                     : refused ? png::FastOutcome::refused
                               : png::FastOutcome::notHandled);
  if (sound) {
    ASSERT_TRUE(fast);
    EXPECT_TRUE(test::rgbaOf(*fast) == rgbaSamples(recipe));
  }
  // For the damaged files left to libpng this compares nothing; for sound and refused ones it
  // holds the outcome against libpng's.
  expectPathsAgree(bytes, size.name);
}

class InflateTest : public testing::TestWithParam<std::tuple<RouteSize, StreamDamage>> {};

TEST_P(InflateTest, DecodesOnlySoundStreams) {
  const auto& [size, damage] = GetParam();
  expectOnlySoundStreamsDecode(size, damage);
}

// Four sizes with eleven states of the stream make 44 tests.
INSTANTIATE_TEST_SUITE_P(
    Streams, InflateTest, testing::Combine(testing::ValuesIn(kRouteSizes), kEveryDamage),
    [](const testing::TestParamInfo<std::tuple<RouteSize, StreamDamage>>& info) {
      return std::string(std::get<0>(info.param).name) + kDamageNames[int(std::get<1>(info.param))];
    });

// Where the stream's end falls among the IDAT chunks: padding bits, or a byte after the stream.
// A flat image, whose stream is small, split every way.
TEST(Inflate, FindsTheStreamEndWhereverTheChunksSplit) {
  test::PngRecipe recipe = randomRecipe(1024, 1536, 6);
  recipe.samples.assign(recipe.samples.size(), 0x3c);
  for (int level : {1, 6, 9}) {
    recipe.level = level;
    const std::string whole = test::makePng(recipe);
    const ChunkAt idat = find(chunksOf(whole), "IDAT");
    const std::string z = whole.substr(idat.at + 8, idat.length);
    // Pieces of 1 to 8 bytes put chunk borders at many places in the last compressed bytes and the
    // four Adler-32 bytes behind them.
    for (size_t idatSize = 1; idatSize <= 8; ++idatSize)
      for (bool extra : {false, true}) {
        // Keeps the file up to the first IDAT and rebuilds the rest by hand: the pieces, the extra
        // byte if asked for, and IEND.
        std::string bytes = whole.substr(0, idat.at);
        for (size_t at = 0; at < z.size(); at += idatSize)
          bytes += test::chunk("IDAT", z.substr(at, idatSize));
        if (extra) bytes += test::chunk("IDAT", std::string(1, '\0'));
        bytes += test::chunk("IEND", "");
        png::FastOutcome outcome;
        png::decodeFast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), outcome);
        // One byte beyond the stream is enough to make the fast path hand the file over, even in a
        // chunk of its own.
        EXPECT_EQ(outcome, extra ? png::FastOutcome::notHandled : png::FastOutcome::decoded)
            << "level " << level << ", IDAT chunks of " << idatSize
            << (extra ? ", a byte after the stream" : "");
      }
  }
}

// A dynamic block whose literal/length code is incomplete, at the stream's start and deep into it:
// libdeflate and libpng both refuse it, so no image, and the file is unreadable however many CPUs
// the process has (the decoder splits no frame between threads).
class IncompleteCodeTest : public testing::TestWithParam<size_t> {};

TEST_P(IncompleteCodeTest, IsRefusedByBothDecoders) {
  const std::string bytes = test::incompleteLiteralCodePng(GetParam());
  auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  png::FastOutcome outcome;
  EXPECT_FALSE(png::decodeFast(data, bytes.size(), outcome));
  // The fast path does not refuse the file itself, so decode() finds no image only once libpng has
  // refused it too.
  EXPECT_EQ(outcome, png::FastOutcome::notHandled);
  EXPECT_FALSE(png::decodeLibpng(data, bytes.size()));
  EXPECT_FALSE(png::decode(data, bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Offsets, IncompleteCodeTest,
                         testing::Values(size_t{0}, size_t{2} << 20, size_t{7} << 19),
                         [](const testing::TestParamInfo<size_t>& info) {
                           // A name cannot hold a decimal point, so the offset is given in tenths:
                           // 7 << 19 is 3.5 MiB and becomes "At35TenthsMiB".
                           return info.param == 0
                                      ? std::string("AtTheStart")
                                      : "At" + std::to_string(info.param * 10 >> 20) + "TenthsMiB";
                         });

// The route trace: one line per file decoded, in order, naming the route each took. The variable is read as the program starts, so in a process of its own (a
// death test that runs the test program afresh, with the environment it is given).
TEST(RouteTrace, WritesALinePerFile) {
  // In this style the child starts the program anew and runs this test in it, instead of going on
  // from a fork, so start-up code sees the variable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = testing::TempDir() + "quilbo-route-trace";
  // The child runs this body again from its start, with the variable set and the trace open.
  if (!std::getenv("QUILBO_TRACE_ROUTES")) std::remove(path.c_str());
  // Entry 1 is the 1024 x 1024 image whose line is looked for below.
  test::PngRecipe big = repeatingRecipe(kRouteSizes[1]);
  const std::string files[] = {test::makePng(randomRecipe(8, 8, 6)), test::makePng(big),
                               test::makePng(randomRecipe(8, 8, 3))};
  // Must come before the child is started, which inherits the environment as it is then.
  setenv("QUILBO_TRACE_ROUTES", path.c_str(), 1);
  // The block runs in the child alone. std::_Exit() skips exit handlers and destructors, so the
  // trace lines must have been written out by the time each decode returns.
  EXPECT_EXIT(
      {
        for (const std::string& file : files)
          png::decode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Keeps processes started by later tests from inheriting the variable.
  unsetenv("QUILBO_TRACE_ROUTES");
  const std::string trace = test::readFile(path);
  // Each row is 1024 * 4 bytes and a filter type, 4097 in all; the small image's 264 below is 8 *
  // 33 in the same way.
  const std::string rows = "rows " + std::to_string(size_t(1024) * 4097) + " bytes";
  EXPECT_NE(trace.find("png 8x8 depth 8 colour type 6 interlace 0, rows 264 bytes"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("png 1024x1024 depth 8 colour type 6 interlace 0, " + rows),
            std::string::npos)
      << trace;
  size_t fast = 0;
  // Stepping one past each match lets find() go on to the next; the loop ends when none is left.
  // The two RGBA files should be the ones counted.
  for (size_t at = 0; (at = trace.find(" bytes: fast\n", at)) != std::string::npos; ++at) ++fast;
  EXPECT_EQ(fast, 2u) << trace;
  EXPECT_NE(
      trace.find("png 8x8 depth 8 colour type 3 interlace 0, rows 0 bytes, IDAT 0 bytes: libpng\n"),
      std::string::npos)
      << trace;
  // One line for each of the three files, so a decode that wrote none or two would show.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
  std::remove(path.c_str());
}

}  // namespace
