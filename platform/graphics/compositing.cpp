#include "platform/graphics/compositing.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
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

SSSE3 inline __m128i div255(__m128i t) {
  t = _mm_add_epi16(t, _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

// Four pixels at a time. Groups that are all opaque are stored as they are and groups that are
// all transparent skipped, so that typical frames cost little more than a copy; mixed groups are
// blended in 16-bit lanes.
template <bool swap, bool clear>
SSSE3 void compositeSSSE3(uint8_t* dst, const uint8_t* src, size_t count) {
  const __m128i order = swap ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
                             : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i alphaBits = _mm_set1_epi32(int(0xff000000u));
  const __m128i zero = _mm_setzero_si128();
  const __m128i k255 = _mm_set1_epi16(255);
  // Each pixel's alpha in all four 16-bit lanes, and its factor for the colours (alpha) and
  // for the alpha itself (255).
  const __m128i alphaLo = _mm_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1);
  const __m128i alphaHi = _mm_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1);
  const __m128i colourLo = _mm_setr_epi8(3, -1, 3, -1, 3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1);
  const __m128i colourHi = _mm_setr_epi8(11, -1, 11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1, -1);
  const __m128i alphaLane = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);

  auto four = [&](const uint8_t* from, uint8_t* to) SSSE3 {
    __m128i s = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), order);
    __m128i alpha = _mm_and_si128(s, alphaBits);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaBits)) == 0xffff) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), s);
      return;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xffff) return;
    __m128i sLo = _mm_unpacklo_epi8(s, zero), sHi = _mm_unpackhi_epi8(s, zero);
    __m128i factorLo = _mm_or_si128(_mm_shuffle_epi8(s, colourLo), alphaLane);
    __m128i factorHi = _mm_or_si128(_mm_shuffle_epi8(s, colourHi), alphaLane);
    __m128i lo = div255(_mm_mullo_epi16(sLo, factorLo));
    __m128i hi = div255(_mm_mullo_epi16(sHi, factorHi));
    if (!clear) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to));
      __m128i keepLo = _mm_sub_epi16(k255, _mm_shuffle_epi8(s, alphaLo));
      __m128i keepHi = _mm_sub_epi16(k255, _mm_shuffle_epi8(s, alphaHi));
      lo = _mm_add_epi16(lo, div255(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), keepLo)));
      hi = _mm_add_epi16(hi, div255(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), keepHi)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(lo, hi));
  };
  size_t i = 0;
  for (; i + 4 <= count; i += 4) four(src + i * 4, dst + i * 4);
  if (i < count) {
    // The last one to three pixels go through a copy, padded with transparent pixels.
    uint8_t from[16] = {}, to[16] = {};
    std::memcpy(from, src + i * 4, (count - i) * 4);
    std::memcpy(to, dst + i * 4, (count - i) * 4);
    four(from, to);
    std::memcpy(dst + i * 4, to, (count - i) * 4);
  }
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
#endif

}  // namespace

const Compositors& compositors(bool simd) {
#if QUILBO_X86
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (simd && ssse3) return kSSSE3;
#endif
  (void)simd;
  return kPortable;
}

}  // namespace platform::graphics
