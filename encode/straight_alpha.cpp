#include <array>

#include "encode/frame_conversion.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// kStraight[a * 256 + c] = min(255, (c * 255 + a / 2) / a): 64 KiB, built at compile time. A
// lookup costs less than the division it replaces; row a = 0 is never read.
constexpr std::array<uint8_t, 65536> kStraight = [] {
  std::array<uint8_t, 65536> table{};
  for (unsigned a = 1; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c) {
      unsigned v = (c * 255 + a / 2) / a;
      table[a * 256 + c] = uint8_t(v > 255 ? 255 : v);
    }
  return table;
}();

inline void straighten(uint8_t* pixel) {
  const uint8_t* row = kStraight.data() + size_t(pixel[3]) * 256;
  pixel[0] = row[pixel[0]];
  pixel[1] = row[pixel[1]];
  pixel[2] = row[pixel[2]];
}

}  // namespace

void makeStraight(uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height) {
  const size_t w = size_t(width);
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* p = base + size_t(y) * bytesPerRow;
    size_t x = 0;
#if defined(__SSE2__)
    // Four pixels a test: a group whose alphas are all 0 or 255 is passed over at once.
    const __m128i alphaBits = _mm_set1_epi32(int(0xff000000u));
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= w; x += 4) {
      __m128i alpha = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x * 4)), alphaBits);
      __m128i settled = _mm_or_si128(_mm_cmpeq_epi32(alpha, zero), _mm_cmpeq_epi32(alpha, alphaBits));
      int mask = _mm_movemask_ps(_mm_castsi128_ps(settled));
      if (mask == 0xf) continue;
      for (int k = 0; k < 4; ++k)
        if (!(mask >> k & 1)) straighten(p + (x + size_t(k)) * 4);
    }
#endif
    for (; x < w; ++x) {
      uint8_t* pixel = p + x * 4;
      // One comparison: alpha 255 wraps to 0 and alpha 0 becomes 1.
      if (uint8_t(pixel[3] + 1) > 1) straighten(pixel);
    }
  }
}
