// The straight-alpha pass, and frames made the way frame conversion makes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "encode/frame_conversion.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"

namespace {

struct Worked {
  uint8_t c, a, result;
};

void PrintTo(const Worked& w, std::ostream* os) {
  *os << "Colour" << int(w.c) << "Alpha" << int(w.a);
}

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
                                         Worked{200, 254, 201}, Worked{3, 7, 109},
                                         Worked{1, 1, 255}, Worked{17, 17, 255},
                                         Worked{101, 100, 255}, Worked{0, 17, 0},
                                         Worked{90, 255, 90}, Worked{90, 0, 90}),
                         [](const testing::TestParamInfo<Worked>& info) {
                           return testing::PrintToString(info.param);
                         });

TEST(Straight, FollowsTheFormulaForEveryColourAndAlpha) {
  std::vector<uint8_t> pixels;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c)
      pixels.insert(pixels.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c * 7), uint8_t(a)});
  std::vector<uint8_t> out = pixels;
  makeStraight(out.data(), out.size(), 65536, 1);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned a = pixels[i | 3], c = pixels[i];
    unsigned expected = (i % 4 == 3 || a == 0 || a == 255) ? c
                                                           : std::min(255u, (c * 255 + a / 2) / a);
    ASSERT_EQ(out[i], expected) << "c " << c << " a " << a;
  }
}

// A frame large enough to be done in slices on several threads, padding and all, comes out as
// the same rows done one at a time.
TEST(Straight, LargeFramesMatchRowByRow) {
  constexpr size_t kWidth = 1100, kHeight = 300, kStride = kWidth * 4 + 12;
  std::mt19937 random(5);
  std::vector<uint8_t> whole(kHeight * kStride);
  for (uint8_t& b : whole) b = uint8_t(random());
  std::vector<uint8_t> rows = whole;
  makeStraight(whole.data(), kStride, kWidth, kHeight);
  for (size_t y = 0; y < kHeight; ++y) makeStraight(rows.data() + y * kStride, kStride, kWidth, 1);
  EXPECT_EQ(whole, rows);
}

// The SIMD loop against the portable one on random pixels, alpha 0 and 255 among them, every
// width from 0 to 40 so that each tail length is met, and a frame-wide row.
TEST(Straight, AlikeOnEveryPath) {
  std::mt19937 random(7);
  std::vector<size_t> widths(41);
  for (size_t w = 0; w < widths.size(); ++w) widths[w] = w;
  widths.push_back(1921);
  for (size_t width : widths)
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint8_t> row(width * 4);
      for (size_t i = 0; i < row.size(); ++i) {
        const uint32_t r = random();
        // A quarter each of clear and opaque pixels beside the translucent ones.
        row[i] = i % 4 == 3 ? (r % 4 == 0 ? 0 : r % 4 == 1 ? 255 : uint8_t(r >> 8)) : uint8_t(r);
      }
      std::vector<uint8_t> simd = row, plain = row;
      makeStraight(simd.data(), simd.size(), int64_t(width), 1, true);
      makeStraight(plain.data(), plain.size(), int64_t(width), 1, false);
      ASSERT_EQ(simd, plain) << "width " << width;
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

}  // namespace
