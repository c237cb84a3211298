#include <array>
#include <cstring>

#include "encode/frame_conversion.h"
#include "platform/video/parallel_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILBO_X86 1
#endif

namespace {

// kStraight[a * 256 + c] = min(255, (c * 255 + a / 2) / a): 64 KiB built at compile time, so
// that each colour byte costs a lookup rather than a division. Row a = 0 is never used.
constexpr std::array<uint8_t, 65536> kStraight = [] {
  std::array<uint8_t, 65536> table{};
  for (unsigned a = 1; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c) {
      unsigned v = (c * 255 + a / 2) / a;
      table[a * 256 + c] = uint8_t(v > 255 ? 255 : v);
    }
  return table;
}();

// One pixel: its three colour bytes looked up in alpha's row; alpha 0 and 255 cost the single
// comparison (alpha + 1, taken as a byte, is 0 or 1 only for them).
inline void straightenPixel(uint8_t* pixel) {
  if (uint8_t(pixel[3] + 1) <= 1) return;
  const uint8_t* row = kStraight.data() + size_t(pixel[3]) * 256;
  pixel[0] = row[pixel[0]];
  pixel[1] = row[pixel[1]];
  pixel[2] = row[pixel[2]];
}

void straightenRowPortable(uint8_t* p, size_t width) {
  for (size_t x = 0; x < width; ++x) straightenPixel(p + x * 4);
}

#if QUILBO_X86
#define AVX2 __attribute__((target("avx2")))

// 65536 / a rounded down, 65535 for a = 1 (and unused 0 for a = 0): 16-bit reciprocals.
constexpr std::array<uint16_t, 256> kReciprocal = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned a = 1; a < 256; ++a) table[a] = uint16_t(a == 1 ? 65535 : 65536 / a);
  return table;
}();

// Eight pixels at a time in 16-bit lanes. With n = c x 255 + a / 2 (below 2^16) the quotient
// n / a is first taken as the high half of n x (65536 / a), which falls short of it by at most
// one, then raised by one where (q + 1) x a <= n still holds: exactly (c x 255 + a / 2) / a, then
// at most 255. A group whose alphas are all 0 or 255 is passed over after one comparison;
// settled pixels of other groups keep their bytes.
AVX2 void straightenRowAVX2(uint8_t* p, size_t width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i max = _mm256_set1_epi16(255);
  const __m256i alphaBits = _mm256_set1_epi32(int(0xff000000u));
  // Spread the 16-bit value at the start of each pixel's 32 bits over that pixel's four lanes.
  const __m256i spreadLo = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1,
                                            3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1);
  const __m256i spreadHi = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1,
                                            15, -1, 11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1,
                                            15, -1, 15, -1);
  const __m256i wordLo = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5, 0, 1, 0,
                                          1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5);
  const __m256i wordHi = _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13, 8,
                                          9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13);
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    uint8_t* at = p + x * 4;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i a32 = _mm256_srli_epi32(v, 24);
    __m256i settled = _mm256_or_si256(_mm256_cmpeq_epi32(a32, zero), _mm256_cmpeq_epi32(a32, byte));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(settled)) == 0xff) continue;
    __m256i r = _mm256_setr_epi32(kReciprocal[at[3]], kReciprocal[at[7]], kReciprocal[at[11]],
                                  kReciprocal[at[15]], kReciprocal[at[19]], kReciprocal[at[23]],
                                  kReciprocal[at[27]], kReciprocal[at[31]]);
    __m256i q[2];
    for (int h = 0; h < 2; ++h) {
      __m256i c = h ? _mm256_unpackhi_epi8(v, zero) : _mm256_unpacklo_epi8(v, zero);
      __m256i a = _mm256_shuffle_epi8(v, h ? spreadHi : spreadLo);
      __m256i ra = _mm256_shuffle_epi8(r, h ? wordHi : wordLo);
      __m256i n = _mm256_add_epi16(_mm256_sub_epi16(_mm256_slli_epi16(c, 8), c),
                                   _mm256_srli_epi16(a, 1));
      __m256i estimate = _mm256_mulhi_epu16(n, ra);
      __m256i next = _mm256_add_epi16(estimate, one);
      __m256i fits = _mm256_cmpeq_epi16(_mm256_subs_epu16(_mm256_mullo_epi16(next, a), n), zero);
      q[h] = _mm256_min_epu16(_mm256_blendv_epi8(estimate, next, fits), max);
    }
    __m256i out = _mm256_packus_epi16(q[0], q[1]);
    // Alpha bytes, and whole settled pixels, as they were.
    out = _mm256_blendv_epi8(out, v, _mm256_or_si256(settled, alphaBits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), out);
  }
  straightenRowPortable(p + x * 4, width - x);
}
#endif

using RowPass = void (*)(uint8_t*, size_t);

RowPass rowPass() {
#if QUILBO_X86
  if (__builtin_cpu_supports("avx2")) return straightenRowAVX2;
#endif
  return straightenRowPortable;
}

}  // namespace

void makeStraight(uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, bool simd) {
  static const RowPass fastest = rowPass();
  const RowPass pass = simd ? fastest : straightenRowPortable;
  if (width <= 0 || height <= 0) return;
  auto rows = [&](size_t first, size_t last) {
    for (size_t y = first; y < last; ++y) pass(base + y * bytesPerRow, size_t(width));
  };
  platform::video::parallelRows(size_t(height), size_t(width), rows);
}
