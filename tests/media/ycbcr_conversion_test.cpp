// BGRA to Y'CbCr against the real-number BT.709 formulas in double precision, on the fastest
// path and the portable one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/media/ycbcr_conversion.h"

namespace {

using platform::media::BGRAPixels;
using platform::media::codedSide420;
using platform::media::ConversionPath;
using platform::media::Planes;

// How close to a half the real value must lie for the converter to round it the other way.
constexpr double kTieDistance = 1.0 / 2048;

struct Real {
  double y, cb, cr;
};

// ITU-R BT.709-6 Table 4 on R', G', B' in 0..255, for `depth`-bit samples.
Real bt709(double r, double g, double b, int depth) {
  const double scale = double(1 << (depth - 8));
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {scale * (16 + 219 * luma / 255), scale * (128 + 224 * (b - luma) / (1.8556 * 255)),
          scale * (128 + 224 * (r - luma) / (1.5748 * 255))};
}

// Empty when `actual` is `real` rounded to nearest, or one off where `real` is within
// kTieDistance of a half.
std::string misrounded(int actual, double real) {
  const double rounded = std::floor(real + 0.5);
  if (actual == rounded) return {};
  if (std::abs(actual - rounded) == 1 && std::abs(real - std::floor(real) - 0.5) < kTieDistance)
    return {};
  return std::to_string(actual) + " for " + std::to_string(real);
}

// A picture's planes in one buffer, rows with slack after them so that a write past a row shows.
struct Picture {
  std::vector<uint8_t> bytes;
  Planes planes;
  Picture(const int widths[], const int heights[], int count, int sampleBytes) {
    size_t offsets[4] = {}, total = 0;
    for (int k = 0; k < count; ++k) {
      planes.bytesPerRow[k] = ptrdiff_t(widths[k] * sampleBytes + 32);
      offsets[k] = total;
      total += size_t(planes.bytesPerRow[k]) * size_t(heights[k]);
    }
    bytes.assign(total, 0xA5);
    for (int k = 0; k < count; ++k) planes.base[k] = bytes.data() + offsets[k];
  }
  uint16_t sample16(int k, int x, int y) const {
    uint16_t v;
    std::memcpy(&v, planes.base[k] + y * planes.bytesPerRow[k] + x * 2, 2);
    return v;
  }
  uint8_t sample8(int k, int x, int y) const {
    return planes.base[k][y * planes.bytesPerRow[k] + x];
  }
};

// Every 8-bit colour, each with an alpha that runs through all 256 values, in strips of an image
// whose width (4099) leaves a tail after every run of sixteen.
TEST(YCbCrA444, EveryColourRoundsAsTheRealFormula) {
  constexpr int kWidth = 4099, kStrip = 256;
  constexpr uint32_t kColours = 1u << 24;
  std::vector<uint8_t> bgra(size_t(kWidth) * kStrip * 4);
  const int widths[4] = {kWidth, kWidth, kWidth, kWidth},
            heights[4] = {kStrip, kStrip, kStrip, kStrip};
  Picture fast(widths, heights, 4, 2), portable(widths, heights, 4, 2);
  size_t failures = 0;
  for (uint32_t first = 0; first < kColours; first += kWidth * kStrip) {
    for (size_t i = 0; i < size_t(kWidth) * kStrip; ++i) {
      uint32_t colour = uint32_t((first + i) % kColours);
      bgra[i * 4 + 0] = uint8_t(colour);
      bgra[i * 4 + 1] = uint8_t(colour >> 8);
      bgra[i * 4 + 2] = uint8_t(colour >> 16);
      bgra[i * 4 + 3] = uint8_t(colour * 7 + (colour >> 8));
    }
    const BGRAPixels pixels{bgra.data(), size_t(kWidth) * 4, kWidth, kStrip};
    platform::media::convertToYCbCrA444(pixels, fast.planes, ConversionPath::fastest);
    platform::media::convertToYCbCrA444(pixels, portable.planes, ConversionPath::portable);
    ASSERT_EQ(fast.bytes, portable.bytes) << "from colour " << first;
    for (int y = 0; y < kStrip; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
        const Real real = bt709(p[2], p[1], p[0], 10);
        const std::string errors[3] = {misrounded(fast.sample16(0, x, y), real.y),
                                       misrounded(fast.sample16(1, x, y), real.cb),
                                       misrounded(fast.sample16(2, x, y), real.cr)};
        for (int k = 0; k < 3; ++k)
          if (!errors[k].empty() && ++failures <= 10)
            ADD_FAILURE() << "plane " << k << " of B G R " << int(p[0]) << " " << int(p[1]) << " "
                          << int(p[2]) << ": " << errors[k];
        const unsigned a = p[3];
        ASSERT_EQ(fast.sample16(3, x, y), a == 255 ? 1023 : 4 * a + a / 128) << "alpha " << a;
      }
  }
  EXPECT_EQ(failures, 0u);
}

struct Size {
  int width, height;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class YCbCr420 : public testing::TestWithParam<Size> {};

// Random pixels (row padding included, which must not be read into the picture) against the
// filter written out: chroma sample (i, j) averages R', G', B' with weights [1 2 1] over
// columns 2i - 1, 2i, 2i + 1 and [1 1] over rows 2j, 2j + 1, edge pixels repeated outwards.
TEST_P(YCbCr420, MatchesTheFilteredRealFormula) {
  const int width = GetParam().width, height = GetParam().height;
  const int codedWidth = codedSide420(width), codedHeight = codedSide420(height);
  std::mt19937 random(uint32_t(width * 1000 + height));
  const size_t bytesPerRow = size_t(width) * 4 + 12;
  std::vector<uint8_t> bgra(bytesPerRow * size_t(height));
  for (uint8_t& byte : bgra) byte = uint8_t(random());
  const BGRAPixels pixels{bgra.data(), bytesPerRow, width, height};
  const int widths[3] = {codedWidth, codedWidth / 2, codedWidth / 2};
  const int heights[3] = {codedHeight, codedHeight / 2, codedHeight / 2};
  Picture fast(widths, heights, 3, 1), portable(widths, heights, 3, 1);
  platform::media::convertToYCbCr420(pixels, fast.planes, ConversionPath::fastest);
  platform::media::convertToYCbCr420(pixels, portable.planes, ConversionPath::portable);
  ASSERT_EQ(fast.bytes, portable.bytes);

  auto channel = [&](int x, int y, int k) {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return double(bgra[size_t(y) * bytesPerRow + size_t(x) * 4 + size_t(k)]);
  };
  for (int y = 0; y < codedHeight; ++y)
    for (int x = 0; x < codedWidth; ++x) {
      // The coded column and row past an odd side repeat the last true ones.
      const Real real = bt709(channel(x, y, 2), channel(x, y, 1), channel(x, y, 0), 8);
      ASSERT_EQ(misrounded(fast.sample8(0, x, y), real.y), "") << "luma " << x << "," << y;
    }
  for (int j = 0; j < codedHeight / 2; ++j)
    for (int i = 0; i < codedWidth / 2; ++i) {
      double rgb[3] = {};
      for (int k = 0; k < 3; ++k) {
        for (int y : {2 * j, 2 * j + 1})
          rgb[k] += channel(2 * i - 1, y, 2 - k) + 2 * channel(2 * i, y, 2 - k) +
                    channel(2 * i + 1, y, 2 - k);
        rgb[k] /= 8;
      }
      const Real real = bt709(rgb[0], rgb[1], rgb[2], 8);
      ASSERT_EQ(misrounded(fast.sample8(1, i, j), real.cb), "") << "Cb " << i << "," << j;
      ASSERT_EQ(misrounded(fast.sample8(2, i, j), real.cr), "") << "Cr " << i << "," << j;
    }
  // Nothing past the coded rows' ends.
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < heights[k]; ++y)
      for (int x = widths[k]; x < fast.planes.bytesPerRow[k]; ++x)
        ASSERT_EQ(fast.sample8(k, x, y), 0xA5) << "plane " << k << " row " << y;
}

// Sides around the vector widths: one pixel, fewer than one run of sixteen or thirty-two, runs
// and a tail, odd and even, and a frame-sized one.
INSTANTIATE_TEST_SUITE_P(Sizes, YCbCr420,
                         testing::Values(Size{1, 1}, Size{2, 1}, Size{1, 3}, Size{3, 3},
                                         Size{16, 2}, Size{17, 5}, Size{18, 4}, Size{31, 3},
                                         Size{32, 2}, Size{33, 7}, Size{49, 6}, Size{64, 4},
                                         Size{67, 9}, Size{1921, 35}),
                         [](const testing::TestParamInfo<Size>& info) {
                           return testing::PrintToString(info.param);
                         });

}  // namespace
