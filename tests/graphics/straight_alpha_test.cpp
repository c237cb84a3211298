// The straight-alpha pass, and frames made the way frame conversion makes them.

#include <gtest/gtest.h>

#include <algorithm>

#include "encode/frame_conversion.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"

namespace {

struct Worked {
  uint8_t c, a, result;
};

class StraightTest : public testing::TestWithParam<Worked> {};

// Each value at every place in a 19-pixel row (two groups of eight and a tail) between opaque
// and clear neighbours, which must keep their bytes.
TEST_P(StraightTest, GivesTheWorkedValue) {
  const Worked w = GetParam();
  for (int at = 0; at < 19; ++at) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 19; ++x) {
      if (x == at) row.insert(row.end(), {w.c, uint8_t(w.c / 2), 0, w.a});
      else row.insert(row.end(), {uint8_t(x * 9), 7, 200, uint8_t(x % 2 ? 255 : 0)});
    }
    std::vector<uint8_t> expected = row;
    expected[at * 4] = w.result;
    if (w.a != 0 && w.a != 255) {
      unsigned half = (unsigned(w.c / 2) * 255 + w.a / 2) / w.a;
      expected[at * 4 + 1] = uint8_t(half > 255 ? 255 : half);
    }
    makeStraight(row.data(), row.size(), 19, 1);
    EXPECT_EQ(row, expected) << "at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, StraightTest,
                         testing::Values(Worked{64, 128, 128}, Worked{127, 254, 128},
                                         Worked{200, 254, 201}, Worked{3, 7, 109}, Worked{1, 1, 255},
                                         Worked{17, 17, 255}, Worked{101, 100, 255}, Worked{0, 17, 0},
                                         Worked{90, 255, 90}, Worked{90, 0, 90}));

TEST(Straight, FollowsTheFormulaForEveryColourAndAlpha) {
  std::vector<uint8_t> pixels;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c)
      pixels.insert(pixels.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c * 7), uint8_t(a)});
  std::vector<uint8_t> out = pixels;
  makeStraight(out.data(), out.size(), 65536, 1);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned a = pixels[i | 3], c = pixels[i];
    unsigned expected = (i % 4 == 3 || a == 0 || a == 255) ? c : std::min(255u, (c * 255 + a / 2) / a);
    ASSERT_EQ(out[i], expected) << "c " << c << " a " << a;
  }
}

TEST(Straight, LeavesTheBytesAfterEachRowAlone) {
  // 21 pixels (84 bytes) in rows of 96; the padding looks like translucent pixels.
  std::vector<uint8_t> memory(3 * 96, 0x40);
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 24; ++x) memory[y * 96 + x * 4 + 3] = 0x80;
  makeStraight(memory.data(), 96, 21, 3);
  for (size_t i = 0; i < memory.size(); ++i) {
    uint8_t expected = i % 96 < 84 ? 0x80 : (i % 4 == 3 ? 0x80 : 0x40);  // 0x40 over 0x80: 0x80
    ASSERT_EQ(memory[i], expected) << "byte " << i;
  }
}

// Frames as pixelBuffer makes them: a pool buffer, cleared, drawn, straight for "prores4444".
std::vector<uint8_t> frame(platform::video::PixelBufferPool& pool, const platform::graphics::Image& image,
                           const std::string& format) {
  auto buffer = test::drawnBuffer(image, pool);
  buffer->lockBaseAddress(platform::video::LockFlags::none);
  if (format == "prores4444")
    makeStraight(static_cast<uint8_t*>(buffer->baseAddress()), buffer->bytesPerRow(), buffer->width(),
                 buffer->height());
  buffer->unlockBaseAddress(platform::video::LockFlags::none);
  return test::packedRows(*buffer);
}

platform::graphics::ImageRef uniform(std::vector<uint8_t> rgba) {
  test::PngRecipe recipe;
  recipe.width = 9;
  recipe.height = 5;
  for (int i = 0; i < 45; ++i) recipe.samples.insert(recipe.samples.end(), rgba.begin(), rgba.end());
  return test::decodePng(test::makePng(recipe));
}

std::vector<uint8_t> repeated(std::vector<uint8_t> bgra) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 45; ++i) out.insert(out.end(), bgra.begin(), bgra.end());
  return out;
}

TEST(Frame, HalfTransparentIsStraightForProResAndPremultipliedForH264) {
  auto pool = test::poolFor(9, 5);
  auto image = uniform({200, 100, 50, 128});
  ASSERT_TRUE(image);
  EXPECT_EQ(frame(*pool, *image, "h264"), repeated({25, 50, 100, 128}));
  EXPECT_EQ(frame(*pool, *image, "prores4444"), repeated({50, 100, 199, 128}));
}

TEST(Frame, FullyTransparentIsAllZeros) {
  auto pool = test::poolFor(9, 5);
  auto opaque = uniform({200, 100, 50, 255});
  auto clear = uniform({200, 100, 50, 0});
  for (const char* format : {"h264", "prores4444"}) {
    // A buffer that held an opaque frame comes back from the pool; nothing of it may show.
    EXPECT_EQ(frame(*pool, *opaque, format), repeated({50, 100, 200, 255}));
    EXPECT_EQ(frame(*pool, *clear, format), std::vector<uint8_t>(9 * 5 * 4, 0)) << format;
  }
}

}  // namespace
