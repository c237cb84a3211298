// Bitmap contexts: what they accept, clearing, compositing arithmetic, orientation.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/graphics/compositing.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"

namespace platform::graphics {

// The level's name in the cases' names and messages.
void PrintTo(Simd level, std::ostream* os) {
  *os << (level == Simd::none ? "Portable" : level == Simd::ssse3 ? "SSSE3" : "Best");
}

}  // namespace platform::graphics

namespace {

using namespace platform::graphics;

constexpr uint32_t kBGRA = kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst;

ColorSpaceRef srgb() { return ColorSpace::createWithName(ColorSpaceName::sRGB); }

ImageRef rgbaImage(uint32_t width, uint32_t height, std::vector<uint8_t> samples,
                   const std::string& before = "") {
  test::PngRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.samples = std::move(samples);
  recipe.before = before;
  return test::decodePng(test::makePng(recipe));
}

unsigned rounded(double v) { return unsigned(std::floor(v + 0.5)); }

struct CreateCase {
  const char* name;
  bool data;
  size_t width, height, bits, bytesPerRow;
  bool srgbSpace;
  uint32_t info;
  bool made;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, MakesOnlyTheFrameLayout) {
  const CreateCase& c = GetParam();
  std::vector<uint8_t> memory(4096);
  // An image's own colour space that is not sRGB.
  ImageRef gamma = rgbaImage(1, 1, {1, 2, 3, 4}, test::chunk("gAMA", test::be32(100000)));
  ASSERT_TRUE(gamma);
  auto context = BitmapContext::create(c.data ? memory.data() : nullptr, c.width, c.height, c.bits,
                                       c.bytesPerRow, c.srgbSpace ? srgb() : gamma->colorSpace(),
                                       c.info);
  EXPECT_EQ(context != nullptr, c.made);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, CreateTest,
    testing::Values(CreateCase{"FrameLayout", true, 8, 4, 8, 32, true, kBGRA, true},
                    CreateCase{"PaddedRows", true, 8, 4, 8, 64, true, kBGRA, true},
                    CreateCase{"NoMemory", false, 8, 4, 8, 32, true, kBGRA, false},
                    CreateCase{"ZeroWidth", true, 0, 4, 8, 32, true, kBGRA, false},
                    CreateCase{"ShortRows", true, 8, 4, 8, 31, true, kBGRA, false},
                    CreateCase{"SixteenBits", true, 8, 4, 16, 64, true, kBGRA, false},
                    CreateCase{"PremultipliedLast", true, 8, 4, 8, 32, true,
                               kBitmapByteOrder32Little | 1, false},
                    CreateCase{"BigEndian", true, 8, 4, 8, 32, true, (4u << 12) | 2, false},
                    CreateCase{"OtherColourSpace", true, 8, 4, 8, 32, false, kBGRA, false}),
    [](const testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

// Every (colour, alpha) pair over transparent black: exact round(c x a / 255).
TEST(Draw, PremultipliesExactly) {
  std::vector<uint8_t> samples;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c)
      samples.insert(samples.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c / 3), uint8_t(a)});
  ImageRef image = rgbaImage(256, 256, samples);
  ASSERT_TRUE(image);
  std::vector<uint8_t> out = test::drawn(*image);
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c) {
      const uint8_t* p = out.data() + (a * 256 + c) * 4;
      ASSERT_EQ(p[2], rounded(c * a / 255.0)) << "c " << c << " a " << a;
      ASSERT_EQ(p[1], rounded((255 - c) * a / 255.0)) << "c " << c << " a " << a;
      ASSERT_EQ(p[0], rounded((c / 3) * a / 255.0)) << "c " << c << " a " << a;
      ASSERT_EQ(p[3], a);
    }
}

// The SIMD loops against the portable ones on random pixels over a random destination, every
// count from 0 to 40 so that each tail length is met, and the portable ones against the formula.
class CompositeTest : public testing::TestWithParam<Simd> {};

TEST_P(CompositeTest, SourceOverAlikeOnEveryPath) {
  std::mt19937 random(7);
  const Compositors& fast = compositors(GetParam());
  const Compositors& plain = compositors(Simd::none);
  for (size_t count = 0; count <= 40; ++count) {
    std::vector<uint8_t> src(count * 4 + 16), dst(count * 4);
    for (auto& b : src) b = uint8_t(random());
    for (size_t i = 0; i < count; ++i) {  // opaque and clear groups as well as mixed ones
      if (i % 9 < 4) src[i * 4 + 3] = 255;
      if (i % 11 > 7) src[i * 4 + 3] = 0;
    }
    for (size_t i = 0; i < count; ++i) {  // a premultiplied destination
      dst[i * 4 + 3] = uint8_t(random());
      for (int k = 0; k < 3; ++k) dst[i * 4 + k] = uint8_t(random() % (dst[i * 4 + 3] + 1u));
    }
    using Loop = void (*)(uint8_t*, const uint8_t*, size_t);
    for (auto [a, b, step] : {std::tuple<Loop, Loop, int>{fast.rgba, plain.rgba, 4},
                              {fast.bgra, plain.bgra, 4},
                              {fast.rgb, plain.rgb, 3}}) {
      std::vector<uint8_t> one = dst, two = dst;
      a(one.data(), src.data(), count);
      b(two.data(), src.data(), count);
      ASSERT_EQ(one, two) << "count " << count;
    }
    // Onto a cleared destination, the variants that do not read it give the same bytes.
    std::vector<uint8_t> zeros(count * 4, 0);
    for (auto [a, b] : {std::pair<Loop, Loop>{fast.rgbaOntoClear, plain.rgba},
                        {plain.rgbaOntoClear, plain.rgba},
                        {fast.bgraOntoClear, plain.bgra},
                        {plain.bgraOntoClear, plain.bgra}}) {
      std::vector<uint8_t> one = zeros, two = zeros;
      a(one.data(), src.data(), count);
      b(two.data(), src.data(), count);
      ASSERT_EQ(one, two) << "count " << count;
    }
    std::vector<uint8_t> out = dst;
    plain.bgra(out.data(), src.data(), count);
    for (size_t i = 0; i < count * 4; ++i) {
      unsigned alpha = src[i / 4 * 4 + 3];
      double own = (i % 4 == 3) ? alpha : rounded(src[i] * alpha / 255.0);
      ASSERT_EQ(out[i], own + rounded(dst[i] * (255 - alpha) / 255.0)) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CompositeTest, testing::Values(Simd::ssse3, Simd::best),
                         [](const testing::TestParamInfo<Simd>& info) {
                           return testing::PrintToString(info.param);
                         });

// A 3 x 2 image drawn at (1, 0) into a 4 x 3 context: the bottom two rows, shifted right by one,
// top row first; the rest of the memory stays as it was.
TEST(Draw, PlacesImagesUprightFromTheLowerLeft) {
  std::vector<uint8_t> samples(6 * 4, 0);
  for (int i = 0; i < 6; ++i) {
    samples[i * 4] = uint8_t(i + 1);
    samples[i * 4 + 3] = 255;
  }
  ImageRef image = rgbaImage(3, 2, samples);
  ASSERT_TRUE(image);
  std::vector<uint8_t> memory(3 * 16, 0xee);
  auto context = BitmapContext::create(memory.data(), 4, 3, 8, 16, srgb(), kBGRA);
  context->drawImage({1, 0, 3, 2}, *image);
  std::vector<uint8_t> reds;
  for (size_t p = 0; p < 12; ++p) reds.push_back(memory[p * 4 + 2]);
  EXPECT_EQ(reds, (std::vector<uint8_t>{0xee, 0xee, 0xee, 0xee, 0xee, 1, 2, 3, 0xee, 4, 5, 6}));
  // Clipped at the top right; other sizes or fractional places draw nothing.
  std::vector<uint8_t> before = memory;
  context->drawImage({0.5, 0, 3, 2}, *image);
  context->drawImage({0, 0, 3, 3}, *image);
  EXPECT_EQ(memory, before);
  context->drawImage({2, 2, 3, 2}, *image);
  EXPECT_EQ(memory[2 * 4 + 2], 4);
  EXPECT_EQ(memory[3 * 4 + 2], 5);
}

// Frames large enough to be drawn in slices on several threads give the bytes that drawing
// them one row at a time gives: a converted image (gAMA) over a cleared context, then a
// clipped sRGB image over that, into rows with padding.
TEST(Draw, LargeFramesMatchRowByRowDrawing) {
  constexpr uint32_t kWidth = 1100, kHeight = 300;
  constexpr size_t kStride = kWidth * 4 + 12;
  std::mt19937 random(7);
  auto samples = [&] {
    std::vector<uint8_t> v(size_t(kWidth) * kHeight * 4);
    for (uint8_t& b : v) b = uint8_t(random() % 3 ? random() : (random() % 2) * 255);
    return v;
  };
  ImageRef converted = rgbaImage(kWidth, kHeight, samples(),
                                 test::chunk("gAMA", test::be32(100000)));
  ImageRef plain = rgbaImage(kWidth, kHeight, samples());
  ASSERT_TRUE(converted && plain);
  const Rect shifted{-37, 11, kWidth, kHeight};

  std::vector<uint8_t> whole(kHeight * kStride, 0xee);
  auto context = BitmapContext::create(whole.data(), kWidth, kHeight, 8, kStride, srgb(), kBGRA);
  context->clearRect({0, 0, kWidth, kHeight});
  context->drawImage({0, 0, kWidth, kHeight}, *converted);
  context->drawImage(shifted, *plain);

  // Row y of the context as a context of its own: each image placed so that only the row that
  // lands there is drawn.
  std::vector<uint8_t> rows(kHeight * kStride, 0xee);
  for (uint32_t y = 0; y < kHeight; ++y) {
    auto row = BitmapContext::create(rows.data() + y * kStride, kWidth, 1, 8, kStride, srgb(),
                                     kBGRA);
    row->clearRect({0, 0, kWidth, 1});
    row->drawImage({0, 1.0 - kHeight + y, kWidth, kHeight}, *converted);
    row->drawImage({shifted.x, 1.0 - kHeight + y + shifted.y, kWidth, kHeight}, *plain);
  }
  EXPECT_EQ(whole, rows);
}

TEST(Clear, SetsOnlyTheRectangleToTransparentBlack) {
  std::vector<uint8_t> memory(3 * 20, 0xee);  // 4 x 3 pixels, 4 bytes of padding a row
  auto context = BitmapContext::create(memory.data(), 4, 3, 8, 20, srgb(), kBGRA);
  context->clearRect({1, 1, 2, 1});  // the middle row, columns 1 and 2
  for (size_t i = 0; i < memory.size(); ++i) {
    bool cleared = i / 20 == 1 && i % 20 >= 4 && i % 20 < 12;
    ASSERT_EQ(memory[i], cleared ? 0 : 0xee) << "byte " << i;
  }
  context->clearRect({0, 0, 4, 3});
  for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory[i], i % 20 < 16 ? 0 : 0xee);
}

}  // namespace
