#include "platform/media/ycbcr_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/video/parallel_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILBO_X86 1
#endif

namespace platform::media {

namespace {

// 10-bit samples are stored as the machine's 16-bit integers, which the picture wants
// little-endian.
static_assert(std::endian::native == std::endian::little);

// ITU-R BT.709-6 Table 4: luma weights (item 3.2) and the chroma divisors 2(1 - Kb) = 1.8556
// and 2(1 - Kr) = 1.5748 (items 3.3-3.5).
constexpr double kKr = 0.2126, kKg = 0.7152, kKb = 0.0722;

// One output sample as (r R' + g G' + b B' + offset) >> bits: coefficients scaled by 2^bits and
// rounded, the offset being the black or mid level plus a half, so the shift rounds to nearest.
// Each rounded coefficient is off by at most 2^-(bits+1), so with inputs up to 255 x weight the
// sum is off by at most 3 x 255 x weight x 2^-(bits+1) of a step: below 2^-11 for the choices
// below, which also keep every sum under 2^31.
struct Weights {
  int32_t r, g, b, offset;
};

struct Matrix {
  Weights y, cb, cr;
};

constexpr int32_t fixedPoint(double value, int bits) {
  double scaled = value * double(int64_t(1) << bits);
  return int32_t(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

// For `depth`-bit samples from inputs that are sums of `weight` pixels (the chroma filter's taps
// add up to 8), in limited range: black 16, white 235, chroma 128 ± 112, all times
// 2^(depth - 8).
constexpr Matrix matrix(int depth, int bits, int weight) {
  const double scale = double(1 << (depth - 8)) / (255.0 * weight);
  const double luma = 219 * scale, chroma = 224 * scale;
  const int32_t half = int32_t(1) << (bits - 1);
  const int32_t black = (16 << (depth - 8)) * (int32_t(1) << bits) + half;
  const int32_t mid = (128 << (depth - 8)) * (int32_t(1) << bits) + half;
  return {
      {fixedPoint(kKr * luma, bits), fixedPoint(kKg * luma, bits), fixedPoint(kKb * luma, bits),
       black},
      {fixedPoint(-kKr / 1.8556 * chroma, bits), fixedPoint(-kKg / 1.8556 * chroma, bits),
       fixedPoint((1 - kKb) / 1.8556 * chroma, bits), mid},
      {fixedPoint((1 - kKr) / 1.5748 * chroma, bits), fixedPoint(-kKg / 1.5748 * chroma, bits),
       fixedPoint(-kKb / 1.5748 * chroma, bits), mid},
  };
}

// 10-bit samples carry 4 times the range, so 2 bits fewer of fraction keep the sums in 31 bits:
// the error bound is then 3 x 255 x 2^-22 = 1.9e-4 (4:4:4), 3 x 255 x 2^-24 = 4.6e-5 (4:2:0
// luma) and 3 x 2040 x 2^-24 = 3.7e-4 (4:2:0 chroma).
constexpr int kBits444 = 21;
constexpr int kBits420 = 23;
constexpr Matrix k444 = matrix(10, kBits444, 1);
constexpr Matrix kLuma420 = matrix(8, kBits420, 1);
constexpr Matrix kChroma420 = matrix(8, kBits420, 8);

template <int bits>
inline int32_t apply(const Weights& w, int32_t r, int32_t g, int32_t b) {
  return (w.r * r + w.g * g + w.b * b + w.offset) >> bits;
}

// Alpha a to 10 bits as 4a + a / 128, and 255 to 1023. Measured through the ProRes encoder at 16
// alpha bits and back: a decoder that widens by bit copying and then rounds to 8 bits (ffmpeg's)
// returns every value exactly only from a 10-bit value in [4a - 2, 4a + 1] (255 from any
// value >= 1018), and one that scales by 255 / 1023 only from one within 2 of a x 1023 / 255;
// 4a + a / 128 lies in both, and opaque stays fully opaque. Rounding a x 1023 / 255 comes back
// one high from the first kind for every a from 128 to 254.
inline uint16_t alpha10(uint32_t a) { return uint16_t(a == 255 ? 1023 : 4 * a + a / 128); }

void row444Portable(const uint8_t* p, uint16_t* y, uint16_t* cb, uint16_t* cr, uint16_t* a,
                    int from, int to) {
  for (int x = from; x < to; ++x) {
    const uint8_t* px = p + size_t(x) * 4;
    int32_t b = px[0], g = px[1], r = px[2];
    y[x] = uint16_t(apply<kBits444>(k444.y, r, g, b));
    cb[x] = uint16_t(apply<kBits444>(k444.cb, r, g, b));
    cr[x] = uint16_t(apply<kBits444>(k444.cr, r, g, b));
    a[x] = alpha10(px[3]);
  }
}

void lumaRow420Portable(const uint8_t* p, uint8_t* y, int from, int to) {
  for (int x = from; x < to; ++x) {
    const uint8_t* px = p + size_t(x) * 4;
    y[x] = uint8_t(apply<kBits420>(kLuma420.y, px[2], px[1], px[0]));
  }
}

// Chroma samples [from, to) of the row pair p0, p1 (the same row where the picture ends on an
// odd row). A stream without chroma_loc_info is read as chroma sample location type 0 (ITU-T
// H.264 Annex E, E.2.1): each sample sits on luma column 2i, midway between the two rows. So it
// takes taps [1 2 1] on columns 2i - 1, 2i, 2i + 1 (clamped to the row) and [1 1] on the rows,
// rounded once at the end. The filter runs on R'G'B' before the matrix: the matrix is linear, so
// that is the same as filtering Cb and Cr, for one matrix product per sample instead of six.
void chromaRow420Portable(const uint8_t* p0, const uint8_t* p1, uint8_t* cb, uint8_t* cr, int width,
                          int from, int to) {
  for (int i = from; i < to; ++i) {
    const size_t l = size_t(std::max(2 * i - 1, 0)) * 4, c = size_t(2 * i) * 4,
                 r = size_t(std::min(2 * i + 1, width - 1)) * 4;
    int32_t s[3];
    for (int k = 0; k < 3; ++k)
      s[k] = p0[l + k] + 2 * p0[c + k] + p0[r + k] + p1[l + k] + 2 * p1[c + k] + p1[r + k];
    cb[i] = uint8_t(apply<kBits420>(kChroma420.cb, s[2], s[1], s[0]));
    cr[i] = uint8_t(apply<kBits420>(kChroma420.cr, s[2], s[1], s[0]));
  }
}

#if QUILBO_X86
#define AVX2 __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

template <int bits>
AVX2_INLINE __m256i apply8(const Weights& w, __m256i r, __m256i g, __m256i b) {
  __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(w.r)),
                                 _mm256_mullo_epi32(g, _mm256_set1_epi32(w.g)));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(b, _mm256_set1_epi32(w.b)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(w.offset)), bits);
}

AVX2_INLINE __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight 32-bit samples of each of two vectors as sixteen 16-bit ones, in order.
AVX2_INLINE __m256i pack16(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

// Sixteen pixels at a time; the rest as the portable code does them.
AVX2 void row444AVX2(const uint8_t* p, uint16_t* y, uint16_t* cb, uint16_t* cr, uint16_t* a,
                     int width) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i opaque = _mm256_set1_epi32(255), two = _mm256_set1_epi32(2);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i out[4][2];
    for (int h = 0; h < 2; ++h) {
      __m256i v = load(p + size_t(x + 8 * h) * 4);
      __m256i b = _mm256_and_si256(v, byte);
      __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
      __m256i r = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
      __m256i al = _mm256_srli_epi32(v, 24);
      out[0][h] = apply8<kBits444>(k444.y, r, g, b);
      out[1][h] = apply8<kBits444>(k444.cb, r, g, b);
      out[2][h] = apply8<kBits444>(k444.cr, r, g, b);
      __m256i a10 = _mm256_add_epi32(_mm256_slli_epi32(al, 2), _mm256_srli_epi32(al, 7));
      out[3][h] = _mm256_add_epi32(a10, _mm256_and_si256(_mm256_cmpeq_epi32(al, opaque), two));
    }
    uint16_t* planes[4] = {y, cb, cr, a};
    for (int k = 0; k < 4; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[k] + x), pack16(out[k][0], out[k][1]));
  }
  row444Portable(p, y, cb, cr, a, x, width);
}

AVX2 void lumaRow420AVX2(const uint8_t* p, uint8_t* y, int width) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  // packus leaves each 128-bit half holding four pixels of each of the four inputs.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i luma[4];
    for (int q = 0; q < 4; ++q) {
      __m256i v = load(p + size_t(x + 8 * q) * 4);
      __m256i b = _mm256_and_si256(v, byte);
      __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
      __m256i r = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
      luma[q] = apply8<kBits420>(kLuma420.y, r, g, b);
    }
    __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(luma[0], luma[1]),
                                        _mm256_packus_epi32(luma[2], luma[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
  lumaRow420Portable(p, y, x, width);
}

// Eight chroma samples at a time from columns 2i - 1 to 2i + 15 of both rows; the first sample,
// whose left neighbour is outside the row, and those too near the end as the portable code does
// them. Each pixel's B and R sit in 16-bit halves of its 32 bits (G in the low half of its own
// vector), so all six taps add up in place: at most 8 x 255.
AVX2 void chromaRow420AVX2(const uint8_t* p0, const uint8_t* p1, uint8_t* cb, uint8_t* cr,
                           int width) {
  const __m256i blueRed = _mm256_set1_epi32(0x00ff00ff), byte = _mm256_set1_epi32(0xff);
  const __m256i low = _mm256_set1_epi32(0xffff);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const int chroma = (width + 1) / 2;
  chromaRow420Portable(p0, p1, cb, cr, width, 0, std::min(1, chroma));
  int i = 1;
  for (; 2 * i + 15 < width; i += 8) {
    __m256i sumBR = _mm256_setzero_si256(), sumG = _mm256_setzero_si256();
    for (const uint8_t* p : {p0, p1}) {
      const uint8_t* left = p + size_t(2 * i - 1) * 4;
      const uint8_t* centre = p + size_t(2 * i) * 4;
      // Even pixels of a run of sixteen: columns 2i - 1 from the run starting one early, 2i
      // and (odd) 2i + 1 from the one starting at 2i; in the order 0 1 4 5 2 3 6 7 of i.
      __m256 ll = _mm256_castsi256_ps(load(left)), lh = _mm256_castsi256_ps(load(left + 32));
      __m256 cl = _mm256_castsi256_ps(load(centre)), ch = _mm256_castsi256_ps(load(centre + 32));
      __m256i taps[3] = {_mm256_castps_si256(_mm256_shuffle_ps(ll, lh, 0x88)),
                         _mm256_castps_si256(_mm256_shuffle_ps(cl, ch, 0x88)),
                         _mm256_castps_si256(_mm256_shuffle_ps(cl, ch, 0xDD))};
      for (int k = 0; k < 3; ++k) {
        __m256i br = _mm256_and_si256(taps[k], blueRed);
        __m256i g = _mm256_and_si256(_mm256_srli_epi32(taps[k], 8), byte);
        if (k == 1) br = _mm256_add_epi32(br, br), g = _mm256_add_epi32(g, g);
        sumBR = _mm256_add_epi32(sumBR, br);
        sumG = _mm256_add_epi32(sumG, g);
      }
    }
    sumBR = _mm256_permute4x64_epi64(sumBR, 0xD8);
    sumG = _mm256_permute4x64_epi64(sumG, 0xD8);
    __m256i b = _mm256_and_si256(sumBR, low), r = _mm256_srli_epi32(sumBR, 16);
    __m256i u = apply8<kBits420>(kChroma420.cb, r, sumG, b);
    __m256i v = apply8<kBits420>(kChroma420.cr, r, sumG, b);
    __m256i words = _mm256_packus_epi32(u, v);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    __m128i both = _mm256_castsi256_si128(bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_srli_si128(both, 8));
  }
  chromaRow420Portable(p0, p1, cb, cr, width, std::max(i, std::min(1, chroma)), chroma);
}
#endif

bool useAVX2(ConversionPath path) {
#if QUILBO_X86
  static const bool available = __builtin_cpu_supports("avx2");
  return path == ConversionPath::fastest && available;
#else
  (void)path;
  return false;
#endif
}

}  // namespace

void convertToYCbCrA444(const BGRAPixels& pixels, const Planes& picture, ConversionPath path) {
  const bool wide = useAVX2(path);
  auto rows = [&](size_t first, size_t last) {
    for (size_t row = first; row < last; ++row) {
      const uint8_t* p = pixels.base + row * pixels.bytesPerRow;
      uint16_t* planes[4];
      for (int k = 0; k < 4; ++k)
        planes[k] = reinterpret_cast<uint16_t*>(picture.base[k] +
                                                ptrdiff_t(row) * picture.bytesPerRow[k]);
#if QUILBO_X86
      if (wide) {
        row444AVX2(p, planes[0], planes[1], planes[2], planes[3], pixels.width);
        continue;
      }
#endif
      row444Portable(p, planes[0], planes[1], planes[2], planes[3], 0, pixels.width);
    }
  };
  video::parallelRows(size_t(std::max(pixels.height, 0)), size_t(std::max(pixels.width, 0)), rows);
}

void convertToYCbCr420(const BGRAPixels& pixels, const Planes& picture, ConversionPath path) {
  const bool wide = useAVX2(path);
  const int width = pixels.width, height = pixels.height;
  if (width <= 0 || height <= 0) return;
  const int codedWidth = codedSide420(width);
  auto lumaRow = [&](int row) {
    const uint8_t* p = pixels.base + size_t(row) * pixels.bytesPerRow;
    uint8_t* y = picture.base[0] + row * picture.bytesPerRow[0];
#if QUILBO_X86
    if (wide) lumaRow420AVX2(p, y, width);
    else
#endif
      lumaRow420Portable(p, y, 0, width);
    // Padding like its neighbour costs few bits and rings nothing into the last true column,
    // and a decoder that shows the coded size shows no seam.
    if (codedWidth > width) y[width] = y[width - 1];
  };
  // In row pairs, each with the chroma row between them.
  auto pairs = [&](size_t first, size_t last) {
    for (int pair = int(first); pair < int(last); ++pair) {
      const int top = 2 * pair, bottom = std::min(top + 1, height - 1);
      lumaRow(top);
      if (bottom > top) lumaRow(bottom);
      else
        std::memcpy(picture.base[0] + (top + 1) * picture.bytesPerRow[0],
                    picture.base[0] + top * picture.bytesPerRow[0], size_t(codedWidth));
      const uint8_t* p0 = pixels.base + size_t(top) * pixels.bytesPerRow;
      const uint8_t* p1 = pixels.base + size_t(bottom) * pixels.bytesPerRow;
      uint8_t* cb = picture.base[1] + pair * picture.bytesPerRow[1];
      uint8_t* cr = picture.base[2] + pair * picture.bytesPerRow[2];
#if QUILBO_X86
      if (wide) {
        chromaRow420AVX2(p0, p1, cb, cr, width);
        continue;
      }
#endif
      chromaRow420Portable(p0, p1, cb, cr, width, 0, (width + 1) / 2);
    }
  };
  video::parallelRows(size_t(codedSide420(height) / 2), size_t(codedWidth) * 2, pairs);
}

}  // namespace platform::media
