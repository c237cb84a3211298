#include "platform/graphics/compositing.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILBO_X86 1
#endif

namespace platform::graphics {

namespace {

inline unsigned mul255(unsigned x, unsigned y) {
  unsigned t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// r, g, b: byte offsets of red, green and blue within a source pixel of `step` bytes. `clear`:
// the destination is known to be zeros (the arithmetic is the same; it is just not read).
template <int r, int g, int b, int step, bool hasAlpha, bool clear = false>
void compositePortable(uint8_t* dst, const uint8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i, src += step, dst += 4) {
    unsigned a = hasAlpha ? src[3] : 255;
    if (a == 255) {
      dst[0] = src[b];
      dst[1] = src[g];
      dst[2] = src[r];
      dst[3] = 255;
    } else if (a != 0 && clear) {
      dst[0] = uint8_t(mul255(src[b], a));
      dst[1] = uint8_t(mul255(src[g], a));
      dst[2] = uint8_t(mul255(src[r], a));
      dst[3] = uint8_t(a);
    } else if (a != 0) {
      unsigned keep = 255 - a;
      dst[0] = uint8_t(mul255(src[b], a) + mul255(dst[0], keep));
      dst[1] = uint8_t(mul255(src[g], a) + mul255(dst[1], keep));
      dst[2] = uint8_t(mul255(src[r], a) + mul255(dst[2], keep));
      dst[3] = uint8_t(a + mul255(dst[3], keep));
    }
  }
}

constexpr Compositors kPortable = {
    compositePortable<0, 1, 2, 4, true>, compositePortable<2, 1, 0, 4, true>,
    compositePortable<0, 1, 2, 3, false>, compositePortable<0, 1, 2, 4, true, true>,
    compositePortable<2, 1, 0, 4, true, true>};

#if QUILBO_X86
#define SSSE3 __attribute__((target("ssse3")))
#define AVX2 __attribute__((target("avx2")))

SSSE3 inline __m128i div255(__m128i t) {
  t = _mm_add_epi16(t, _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

template <bool swap>
SSSE3 inline __m128i inOrder(__m128i v) {
  return swap ? _mm_shuffle_epi8(
                    v, _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15))
              : v;
}

// Four pixels. A group that is all opaque is stored as it is and one that is all transparent
// skipped, so that typical frames cost little more than a copy; mixed groups are blended in
// 16-bit lanes.
template <bool swap, bool clear>
SSSE3 inline void compositeFour(const uint8_t* from, uint8_t* to) {
  const __m128i alphaBits = _mm_set1_epi32(int(0xff000000u));
  const __m128i zero = _mm_setzero_si128();
  const __m128i s = inOrder<swap>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  const __m128i alpha = _mm_and_si128(s, alphaBits);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaBits)) == 0xffff) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), s);
    return;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xffff) return;
  // Each pixel's alpha in its four 16-bit lanes; the factor for colours (alpha) and for the
  // alpha itself (255).
  const __m128i alphaLo = _mm_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1);
  const __m128i alphaHi = _mm_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15,
                                        -1);
  const __m128i colourLo = _mm_setr_epi8(3, -1, 3, -1, 3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1);
  const __m128i colourHi = _mm_setr_epi8(11, -1, 11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1,
                                         -1);
  const __m128i alphaLane = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
  __m128i factorLo = _mm_or_si128(_mm_shuffle_epi8(s, colourLo), alphaLane);
  __m128i factorHi = _mm_or_si128(_mm_shuffle_epi8(s, colourHi), alphaLane);
  __m128i lo = div255(_mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), factorLo));
  __m128i hi = div255(_mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), factorHi));
  if (!clear) {
    const __m128i k255 = _mm_set1_epi16(255);
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to));
    __m128i keepLo = _mm_sub_epi16(k255, _mm_shuffle_epi8(s, alphaLo));
    __m128i keepHi = _mm_sub_epi16(k255, _mm_shuffle_epi8(s, alphaHi));
    lo = _mm_add_epi16(lo, div255(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), keepLo)));
    hi = _mm_add_epi16(hi, div255(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), keepHi)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(lo, hi));
}

// The last one to three pixels of a run go through a copy padded with transparent pixels.
template <bool swap, bool clear>
SSSE3 inline void compositeTail(const uint8_t* src, uint8_t* dst, size_t n) {
  uint8_t from[16] = {}, to[16] = {};
  std::memcpy(from, src, n * 4);
  std::memcpy(to, dst, n * 4);
  compositeFour<swap, clear>(from, to);
  std::memcpy(dst, to, n * 4);
}

template <bool swap, bool clear>
SSSE3 void compositeSSSE3(uint8_t* dst, const uint8_t* src, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) compositeFour<swap, clear>(src + i * 4, dst + i * 4);
  if (i < count) compositeTail<swap, clear>(src + i * 4, dst + i * 4, count - i);
}

// Eight pixels a step: all-opaque and all-transparent groups of eight in one test each, mixed
// ones four by four as above.
template <bool swap, bool clear>
AVX2 void compositeAVX2(uint8_t* dst, const uint8_t* src, size_t count) {
  const __m256i alphaBits = _mm256_set1_epi32(int(0xff000000u));
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                         0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    __m256i alpha = _mm256_and_si256(s, alphaBits);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, alphaBits)) == -1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4),
                          swap ? _mm256_shuffle_epi8(s, order) : s);
    } else if (!_mm256_testz_si256(alpha, alpha)) {
      compositeFour<swap, clear>(src + i * 4, dst + i * 4);
      compositeFour<swap, clear>(src + i * 4 + 16, dst + i * 4 + 16);
    }
  }
  for (; i + 4 <= count; i += 4) compositeFour<swap, clear>(src + i * 4, dst + i * 4);
  if (i < count) compositeTail<swap, clear>(src + i * 4, dst + i * 4, count - i);
}

// Opaque RGB: four pixels from each 12 bytes. Loads read 16 bytes, so the last pixels of a row,
// where that would run past the source, take the portable loop.
SSSE3 void copyRGBSSSE3(uint8_t* dst, const uint8_t* src, size_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
  size_t i = 0;
  for (; i + 6 <= count; i += 4) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4),
                     _mm_or_si128(_mm_shuffle_epi8(s, order), opaque));
  }
  compositePortable<0, 1, 2, 3, false>(dst + i * 4, src + i * 3, count - i);
}

constexpr Compositors kSSSE3 = {compositeSSSE3<true, false>, compositeSSSE3<false, false>,
                                copyRGBSSSE3, compositeSSSE3<true, true>,
                                compositeSSSE3<false, true>};
constexpr Compositors kAVX2 = {compositeAVX2<true, false>, compositeAVX2<false, false>,
                               copyRGBSSSE3, compositeAVX2<true, true>, compositeAVX2<false, true>};
#endif

}  // namespace

const Compositors& compositors(Simd level) {
#if QUILBO_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (level == Simd::best && avx2) return kAVX2;
  if (level != Simd::none && ssse3) return kSSSE3;
#endif
  (void)level;
  return kPortable;
}

}  // namespace platform::graphics
