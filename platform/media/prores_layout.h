#pragma once
// Big-endian fields and the slice layout of encoded ProRes frames (SMPTE RDD 36), shared by the
// passes over their bytes.

#include <bit>
#include <cstdint>

namespace platform::media {

inline uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
inline void putBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  putBe16(p, v >> 16);
  putBe16(p + 2, v);
}

// The slices in each row of macroblocks of a picture `width` pixels wide: the row is cut into
// slices of 2^`log2SliceMacroblocks` macroblocks (log2_desired_slice_size_in_mb), its rest into
// slices of half that, a quarter and so on.
inline uint32_t slicesPerRow(uint32_t width, uint32_t log2SliceMacroblocks) {
  uint32_t columns = (width + 15) / 16;
  return (columns >> log2SliceMacroblocks) +
         uint32_t(std::popcount(columns & ((1u << log2SliceMacroblocks) - 1)));
}

}  // namespace platform::media
