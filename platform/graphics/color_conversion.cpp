/*
 * Turns decoded rows into 8-bit sRGB by one of three routes behind ToSRGB: curves and a matrix, a
 * 256-entry table, or an lcms2 transform. The factory functions at the end fix a route's data at
 * construction, and convert() then reads it without changing it. The matrix route takes eight
 * pixels at a time where AVX2 may be used and finishes with a portable loop; both look their
 * results up in one shared table of the sRGB curve.
 */
#include "platform/graphics/color_conversion.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Elsewhere the name stays undefined, which #if reads as 0, and the portable loop does the whole
// row.
#define QUILBO_X86 1
#endif

namespace platform::graphics {

namespace {

// Linear light in [0, 1] is looked up at 65536 steps: near black, where the sRGB curve is
// steepest (12.92), a step moves the encoded value by 0.05 of a level, so every entry is the
// exact value rounded, give or take that. Three bytes of padding let a 32-bit load start at the
// last entry.
constexpr int kLinearSteps = 65535;

// The table is built on the first call and shared by the shapers, which keep the bare pointer;
// being static, it outlives the calls that fetch it.
const uint8_t* srgbEncoding() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kLinearSteps + 4, 0);
    for (int i = 0; i <= kLinearSteps; ++i) {
      const double linear = double(i) / kLinearSteps;
      const double encoded = linear <= 0.0031308 ? 12.92 * linear
                                                 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
      // Entry 32768, linear 0.50001, encodes to 0.7354, which times 255 is 187.5 and a little
      // more, so it holds 188.
      t[size_t(i)] = uint8_t(std::lround(std::clamp(encoded, 0.0, 1.0) * 255));
    }
    return t;
  }();
  return table.data();
}

// The portable loop and the vector one compute the same float operations in the same order (no
// fused multiply-add), so that they give the same bytes.
inline int linearStep(float x) {
  x = std::min(std::max(x, 0.0f), 1.0f);
  // Adding a half before the cut to int rounds to the nearest step: 0.5 gives 32767.5 + 0.5 =
  // 32768, and 1 gives 65535.5, cut to 65535, the last entry.
  return int(x * float(kLinearSteps) + 0.5f);
}

class MatrixShaper final : public ToSRGB {
 public:
  MatrixShaper(const std::array<std::array<float, 256>, 3>& linear,
               const std::array<std::array<float, 3>, 3>& matrix, int channels, bool avx2)
      : linear_(linear),
        matrix_(matrix),
        channels_(channels),
        avx2_(avx2),
        encode_(srgbEncoding()) {}

  void convert(const uint8_t* src, uint8_t* bgra, size_t count) const override {
    size_t done = 0;
#if QUILBO_X86
    if (avx2_)
      done = channels_ == 4 ? convertAVX2<4>(src, bgra, count) : convertAVX2<3>(src, bgra, count);
#endif
    // Takes up where the vector loop stopped, or does the whole row when it did not run. Of 20
    // four-byte pixels the vector loop does 16 and this one 4.
    convertPortable(src + done * size_t(channels_), bgra + done * 4, count - done);
  }

 private:
  void convertPortable(const uint8_t* src, uint8_t* bgra, size_t count) const {
    const auto& m = matrix_;
    for (size_t i = 0; i < count; ++i, src += channels_, bgra += 4) {
      const float r = linear_[0][src[0]], g = linear_[1][src[1]], b = linear_[2][src[2]];
      // The matrix rows are red, green, blue but the output starts with blue, so row 2 feeds byte
      // 0 and row 0 feeds byte 2.
      bgra[0] = encode_[linearStep(m[2][0] * r + m[2][1] * g + m[2][2] * b)];
      bgra[1] = encode_[linearStep(m[1][0] * r + m[1][1] * g + m[1][2] * b)];
      bgra[2] = encode_[linearStep(m[0][0] * r + m[0][1] * g + m[0][2] * b)];
      bgra[3] = channels_ == 4 ? src[3] : 255;
    }
  }

#if QUILBO_X86
  // Eight pixels a step; returns how many pixels it converted. Three-byte pixels are fetched
  // as 32-bit words, each one byte past its pixel, so the last pixel is left to the portable
  // loop.
  template <int channels>
  __attribute__((target("avx2"))) size_t convertAVX2(const uint8_t* src, uint8_t* bgra,
                                                     size_t count) const {
    const __m256i byte = _mm256_set1_epi32(0xff);
    const __m256i pixelOffsets = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1),
                 steps = _mm256_set1_ps(float(kLinearSteps)), half = _mm256_set1_ps(0.5f);
    __m256 m[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = _mm256_set1_ps(matrix_[r][c]);
    const int* encode = reinterpret_cast<const int*>(encode_);
    // Of 16 three-byte pixels, 15 may be loaded as words, so one step of 8 runs and 8 pixels are
    // left over; of 17, two steps run. The test for 0 keeps count - 1 from wrapping round.
    const size_t vectorEnd = channels == 4 ? count : (count == 0 ? 0 : count - 1);
    size_t i = 0;
    for (; i + 8 <= vectorEnd; i += 8) {
      const __m256i px = channels == 4
                             ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4))
                             : _mm256_i32gather_epi32(reinterpret_cast<const int*>(src + i * 3),
                                                      pixelOffsets, 1);
      const __m256 r = _mm256_i32gather_ps(linear_[0].data(), _mm256_and_si256(px, byte), 4);
      const __m256 g = _mm256_i32gather_ps(linear_[1].data(),
                                           _mm256_and_si256(_mm256_srli_epi32(px, 8), byte), 4);
      const __m256 b = _mm256_i32gather_ps(linear_[2].data(),
                                           _mm256_and_si256(_mm256_srli_epi32(px, 16), byte), 4);
      // Four-byte pixels keep their top byte, the alpha, in place. In a three-byte pixel's word
      // that byte belongs to the next pixel, so a constant 255 replaces it.
      __m256i out = channels == 4 ? _mm256_andnot_si256(_mm256_set1_epi32(0xffffff), px)
                                  : _mm256_set1_epi32(int(0xff000000u));
      for (int row = 0; row < 3; ++row) {
        __m256 x = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(m[row][0], r), _mm256_mul_ps(m[row][1], g)),
            _mm256_mul_ps(m[row][2], b));
        x = _mm256_min_ps(_mm256_max_ps(x, zero), one);
        // The conversion must truncate, as int() does in linearStep(); one that rounds would add
        // to the half already added and pick other entries.
        const __m256i step = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(x, steps), half));
        // A scale of 1 makes `step` a byte offset into the table. The load brings the three
        // entries after it along, and the mask keeps the lowest byte, the entry asked for.
        const __m256i encoded = _mm256_and_si256(_mm256_i32gather_epi32(encode, step, 1), byte);
        // Red goes to byte 2, green to 1, blue to 0.
        out = _mm256_or_si256(out, _mm256_slli_epi32(encoded, 8 * (2 - row)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra + i * 4), out);
    }
    return i;
  }
#endif

  std::array<std::array<float, 256>, 3> linear_;
  std::array<std::array<float, 3>, 3> matrix_;
  int channels_;
  bool avx2_;
  const uint8_t* encode_;
};

// Colours are converted ahead of time, so a pixel costs one lookup by its first byte; the entries
// are already in output order.
class Table final : public ToSRGB {
 public:
  Table(const std::array<std::array<uint8_t, 3>, 256>& table, int step)
      : table_(table), step_(step) {}

  void convert(const uint8_t* src, uint8_t* bgra, size_t count) const override {
    for (size_t i = 0; i < count; ++i, src += step_, bgra += 4) {
      const std::array<uint8_t, 3>& c = table_[src[0]];
      bgra[0] = c[0];
      bgra[1] = c[1];
      bgra[2] = c[2];
      // Byte 3 is read as alpha at a step of 4 alone; with shorter steps it would lie in a later
      // pixel, and the output is opaque.
      bgra[3] = step_ == 4 ? src[3] : 255;
    }
  }

 private:
  std::array<std::array<uint8_t, 3>, 256> table_;
  int step_;
};

// Holds a share of the transform, which therefore lives as long as the converter does.
class Lcms final : public ToSRGB {
 public:
  Lcms(std::shared_ptr<void> transform, int channels)
      : transform_(std::move(transform)), channels_(channels) {}

  void convert(const uint8_t* src, uint8_t* bgra, size_t count) const override {
    cmsDoTransform(transform_.get(), src, bgra, cmsUInt32Number(count));
    // Runs after the transform, so that whatever it left in the fourth byte is replaced by the
    // source's alpha or 255.
    for (size_t i = 0; i < count; ++i) bgra[i * 4 + 3] = channels_ == 4 ? src[i * 4 + 3] : 255;
  }

 private:
  std::shared_ptr<void> transform_;
  int channels_;
};

}  // namespace

ToSRGBRef matrixShaperToSRGB(const std::array<std::array<float, 256>, 3>& linear,
                             const std::array<std::array<double, 3>, 3>& matrix, int channels,
                             Simd level) {
  std::array<std::array<float, 3>, 3> m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The bound keeps the sums of three products finite, so no NaN or infinity reaches the
      // conversion to a table index.
      if (!std::isfinite(matrix[r][c]) || std::fabs(matrix[r][c]) > 1e6) return nullptr;
      m[r][c] = float(matrix[r][c]);
    }
  std::array<std::array<float, 256>, 3> curves;
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      // Tested before the clamp, which would pass a NaN through and turn an infinity into a
      // plausible 0 or 1.
      if (!std::isfinite(linear[c][v])) return nullptr;
      curves[c][v] = std::clamp(linear[c][v], 0.0f, 1.0f);
    }
  bool avx2 = false;
#if QUILBO_X86
  // convertAVX2() is built for AVX2 whatever the rest of the build targets, so the processor is
  // asked here, once per converter; without the feature its instructions would fault.
  avx2 = level == Simd::best && __builtin_cpu_supports("avx2");
#endif
  (void)level;
  return std::make_shared<MatrixShaper>(curves, m, channels, avx2);
}

ToSRGBRef tableToSRGB(const std::array<std::array<uint8_t, 3>, 256>& table, int step) {
  return std::make_shared<Table>(table, step);
}

ToSRGBRef lcmsToSRGB(std::shared_ptr<void> transform, int channels) {
  if (!transform) return nullptr;
  return std::make_shared<Lcms>(std::move(transform), channels);
}

}  // namespace platform::graphics
