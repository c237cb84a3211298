#include "platform/graphics/png_unfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <smmintrin.h>
#endif

namespace platform::graphics::png {

namespace {

// The portable loops, byte by byte.
void unfilterScalar(uint8_t* row, const uint8_t* prior, size_t begin, size_t bytes, int bpp,
                    int filter) {
  size_t b = size_t(bpp);
  switch (filter) {
    case 1:
      for (size_t i = std::max(begin, b); i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - b]);
      break;
    case 2:
      for (size_t i = begin; i < bytes; ++i) row[i] = uint8_t(row[i] + prior[i]);
      break;
    case 3:
      for (size_t i = begin; i < bytes; ++i) {
        unsigned left = i >= b ? row[i - b] : 0;
        row[i] = uint8_t(row[i] + ((left + prior[i]) >> 1));
      }
      break;
    case 4:
      for (size_t i = begin; i < bytes; ++i) {
        int a = i >= b ? row[i - b] : 0, up = prior[i], c = i >= b ? prior[i - b] : 0;
        int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
        int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c);
        row[i] = uint8_t(row[i] + predictor);
      }
      break;
    default: break;
  }
}

#if defined(__SSE2__)
// One pixel at a time in the low 4 bytes of a register: Sub, Average and Paeth depend on the
// pixel to the left, so pixels cannot be done side by side. The lanes never mix, so for 3-byte
// pixels the fourth lane may hold anything (the next pixel's first byte, as loaded): only 3 are
// stored. Each loop starts at `begin`, a whole number of pixels into the row, with the pixels to
// its left already done.
inline __m128i load4(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// A pixel's `bpp` lanes.
inline void storePixel(uint8_t* p, __m128i v, size_t bpp) {
  int x = _mm_cvtsi128_si32(v);
  if (bpp == 4) std::memcpy(p, &x, 4);
  else std::memcpy(p, &x, 3);
}

// The pixel before `begin`, or zeros at the row's start.
inline __m128i left(const uint8_t* row, size_t begin, size_t bpp) {
  return begin ? load4(row + begin - bpp) : _mm_setzero_si128();
}

void unSub(uint8_t* row, size_t begin, size_t bytes, size_t bpp) {
  __m128i a = left(row, begin, bpp);
  for (size_t i = begin; i < bytes; i += bpp) {
    a = _mm_add_epi8(load4(row + i), a);
    storePixel(row + i, a, bpp);
  }
}

void unUp(uint8_t* row, const uint8_t* prior, size_t begin, size_t bytes) {
  size_t i = begin;
  for (; i + 16 <= bytes; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  for (; i < bytes; ++i) row[i] = uint8_t(row[i] + prior[i]);
}

// In complements pavgb's rounding up is the floor the filter wants: floor((a + b) / 2) is
// ~avg(~a, ~b), so ~x = avg(~a, ~b) - raw, one pavgb and one subtract from one pixel to the next,
// fewer steps than taking the floor from pavgb by its low bit.
void unAverage(uint8_t* row, const uint8_t* prior, size_t begin, size_t bytes, size_t bpp) {
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i notA = _mm_xor_si128(left(row, begin, bpp), ones);
  for (size_t i = begin; i < bytes; i += bpp) {
    notA = _mm_sub_epi8(_mm_avg_epu8(notA, _mm_xor_si128(load4(prior + i), ones)), load4(row + i));
    storePixel(row + i, _mm_xor_si128(notA, ones), bpp);
  }
}

// Four rows at once, each a pixel behind the one above, so that the pixel above a row's next one
// is the one the row above has just done. The pixels outside that slant are done a row at a time
// by `oneRow` (a loop above): before it, the first three rows' first three, two and one pixels;
// after it, the last three rows' last one, two and three.
template <class OneRow>
void beforeSlant(uint8_t* row, const uint8_t* prior, size_t stride, size_t bpp, OneRow oneRow) {
  for (size_t r = 0; r < 3; ++r, prior = row, row += stride)
    oneRow(row, prior, 0, (3 - r) * bpp, bpp);
}
template <class OneRow>
void afterSlant(uint8_t* row, size_t stride, size_t bytes, size_t bpp, OneRow oneRow) {
  for (size_t r = 1; r < 4; ++r, row += stride)
    oneRow(row + stride, row, bytes - r * bpp, bytes, bpp);
}

void unAverageFour(uint8_t* row, const uint8_t* prior, size_t stride, size_t bytes, size_t bpp) {
  uint8_t* const row1 = row + stride;
  uint8_t* const row2 = row1 + stride;
  uint8_t* const row3 = row2 + stride;
  beforeSlant(row, prior, stride, bpp, unAverage);
  const __m128i ones = _mm_set1_epi8(-1);
  // Complements, as in unAverage, of each row's pixel to the left of its next one.
  __m128i notA0 = _mm_xor_si128(load4(row + 2 * bpp), ones),
          notA1 = _mm_xor_si128(load4(row1 + bpp), ones), notA2 = _mm_xor_si128(load4(row2), ones),
          notA3 = ones;
  for (size_t i = 3 * bpp; i < bytes; i += bpp) {
    const __m128i notB1 = notA0, notB2 = notA1, notB3 = notA2;
    notA0 = _mm_sub_epi8(_mm_avg_epu8(notA0, _mm_xor_si128(load4(prior + i), ones)),
                         load4(row + i));
    notA1 = _mm_sub_epi8(_mm_avg_epu8(notA1, notB1), load4(row1 + i - bpp));
    notA2 = _mm_sub_epi8(_mm_avg_epu8(notA2, notB2), load4(row2 + i - 2 * bpp));
    notA3 = _mm_sub_epi8(_mm_avg_epu8(notA3, notB3), load4(row3 + i - 3 * bpp));
    storePixel(row + i, _mm_xor_si128(notA0, ones), bpp);
    storePixel(row1 + i - bpp, _mm_xor_si128(notA1, ones), bpp);
    storePixel(row2 + i - 2 * bpp, _mm_xor_si128(notA2, ones), bpp);
    storePixel(row3 + i - 3 * bpp, _mm_xor_si128(notA3, ones), bpp);
  }
  afterSlant(row, stride, bytes, bpp, unAverage);
}

bool hasSse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}

// A pixel's bytes in 16-bit lanes, and back.
inline __m128i widen(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline void storeWide(uint8_t* p, __m128i v, size_t bpp) {
  storePixel(p, _mm_packus_epi16(v, v), bpp);
}

// Paeth with the choice made by comparisons against bounds that depend on the row above only.
// With d = b - c, e = |d| and u = t or -t for t = a - c (the sign of d), the predictor of PNG 9.4
// (a when pa <= pb and pa <= pc, else b when pb <= pc, else c) is a when u >= e or u <= -2e,
// else b when 2u >= -e, else c. That leaves few steps between one pixel's result and the next
// pixel's choice, which bounds the speed of this filter. One pixel, its neighbours and its raw
// bytes in 16-bit lanes.
__attribute__((target("sse4.1"))) inline __m128i paethPixel(__m128i a, __m128i b, __m128i c,
                                                            __m128i x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  __m128i d = _mm_sub_epi16(b, c);
  __m128i e = _mm_abs_epi16(d);
  __m128i belowE = _mm_sub_epi16(e, one);                            // u >= e: u > e - 1
  __m128i aboveMinus2E = _mm_sub_epi16(one, _mm_add_epi16(e, e));    // u <= -2e: -2e + 1 > u
  __m128i belowMinusE = _mm_sub_epi16(_mm_sub_epi16(zero, e), one);  // 2u >= -e: 2u > -e - 1
  __m128i u = _mm_sign_epi16(_mm_sub_epi16(a, c), d);
  __m128i useA = _mm_or_si128(_mm_cmpgt_epi16(u, belowE), _mm_cmpgt_epi16(aboveMinus2E, u));
  __m128i useB = _mm_cmpgt_epi16(_mm_add_epi16(u, u), belowMinusE);
  __m128i predictor = _mm_blendv_epi8(_mm_blendv_epi8(c, b, useB), a, useA);
  return _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xff));
}

__attribute__((target("sse4.1"))) void unPaeth(uint8_t* row, const uint8_t* prior, size_t begin,
                                               size_t bytes, size_t bpp) {
  __m128i a = widen(left(row, begin, bpp)), c = widen(left(prior, begin, bpp));
  for (size_t i = begin; i < bytes; i += bpp) {
    const __m128i b = widen(load4(prior + i));
    a = paethPixel(a, b, c, widen(load4(row + i)));
    storeWide(row + i, a, bpp);
    c = b;
  }
}

// Four rows on a slant, as unAverageFour, two to a register: each row's pixel above is the one
// the row above has just done, and its upper-left pixel the one above at the step before.
__attribute__((target("sse4.1"))) void unPaethFour(uint8_t* row, const uint8_t* prior,
                                                   size_t stride, size_t bytes, size_t bpp) {
  uint8_t* const row1 = row + stride;
  uint8_t* const row2 = row1 + stride;
  uint8_t* const row3 = row2 + stride;
  beforeSlant(row, prior, stride, bpp, unPaeth);
  // Two pixels in 16-bit lanes: the first row's (of two) in the low half, the second's above.
  auto pair = [](__m128i first, __m128i second) {
    return widen(_mm_unpacklo_epi32(first, second));
  };
  const __m128i zero = _mm_setzero_si128();
  // Each row's pixel to the left of its next one, and the one above that.
  __m128i a01 = pair(load4(row + 2 * bpp), load4(row1 + bpp)), a23 = pair(load4(row2), zero);
  __m128i c01 = pair(load4(prior + 2 * bpp), load4(row + bpp)), c23 = pair(load4(row1), zero);
  for (size_t i = 3 * bpp; i < bytes; i += bpp) {
    const __m128i b01 = _mm_unpacklo_epi64(widen(load4(prior + i)), a01),
                  b23 = _mm_alignr_epi8(a23, a01, 8);
    a01 = paethPixel(a01, b01, c01, pair(load4(row + i), load4(row1 + i - bpp)));
    a23 = paethPixel(a23, b23, c23, pair(load4(row2 + i - 2 * bpp), load4(row3 + i - 3 * bpp)));
    const __m128i out = _mm_packus_epi16(a01, a23);
    storePixel(row + i, out, bpp);
    storePixel(row1 + i - bpp, _mm_srli_si128(out, 4), bpp);
    storePixel(row2 + i - 2 * bpp, _mm_srli_si128(out, 8), bpp);
    storePixel(row3 + i - 3 * bpp, _mm_srli_si128(out, 12), bpp);
    c01 = b01, c23 = b23;
  }
  afterSlant(row, stride, bytes, bpp, unPaeth);
}
#endif

}  // namespace

void unfilterRow(uint8_t* row, const uint8_t* prior, size_t begin, size_t bytes, int bytesPerPixel,
                 int filter, bool simd) {
#if defined(__SSE2__)
  if (simd && (bytesPerPixel == 3 || bytesPerPixel == 4)) {
    size_t bpp = size_t(bytesPerPixel);
    switch (filter) {
      case 1: unSub(row, begin, bytes, bpp); return;
      case 2: unUp(row, prior, begin, bytes); return;
      case 3: unAverage(row, prior, begin, bytes, bpp); return;
      case 4:
        if (hasSse41()) {
          unPaeth(row, prior, begin, bytes, bpp);
          return;
        }
        break;
      default: return;
    }
  }
#endif
  (void)simd;
  unfilterScalar(row, prior, begin, bytes, bytesPerPixel, filter);
}

void unfilterFourRows(uint8_t* row, const uint8_t* prior, size_t stride, size_t bytes,
                      int bytesPerPixel, int filter, bool simd) {
#if defined(__SSE2__)
  if (simd && (bytesPerPixel == 3 || bytesPerPixel == 4)) {
    if (filter == 3) return unAverageFour(row, prior, stride, bytes, size_t(bytesPerPixel));
    if (filter == 4 && hasSse41())
      return unPaethFour(row, prior, stride, bytes, size_t(bytesPerPixel));
  }
#endif
  for (int r = 0; r < 4; ++r, prior = row, row += stride)
    unfilterRow(row, prior, 0, bytes, bytesPerPixel, filter, simd);
}

}  // namespace platform::graphics::png
