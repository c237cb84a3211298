#pragma once
// Reversing PNG's per-row filters (PNG, Third Edition, 7.3 and 9) for 3- and 4-byte pixels.
// Internal to platform/graphics.

#include <cstddef>
#include <cstdint>

namespace platform::graphics::png {

// Unfilters bytes [begin, bytes) of a row of `bytes` bytes in place, given the bytes before
// `begin` already unfiltered (`begin` is a whole number of pixels) and the row above already
// unfiltered as far as `bytes` (all zeros for the top row). `filter` is 1 (Sub), 2 (Up), 3
// (Average) or 4 (Paeth); 0 needs nothing. Both rows must stay readable for 1 byte past
// `bytes`; nothing past `bytes` is written. `simd` picks the SSE2 loops where the build has
// them (SSE4.1 for Paeth, where the processor has it); without it, the portable ones. Both give
// identical bytes.
void unfilterRow(uint8_t* row, const uint8_t* prior, size_t begin, size_t bytes, int bytesPerPixel,
                 int filter, bool simd = true);

// Unfilters four rows filtered alike with Average (3) or Paeth (4) in place, `stride` bytes
// apart from `row`, each of `bytes` bytes (four pixels or more), the row above the first at
// `prior` (zeros for the top row), with the same bytes as unfilterRow on each in turn. A pixel
// needs the one to its left and those above, so each row runs a pixel behind the one above it
// and the four rows' chains of steps overlap.
// Same reading past the rows and same `simd` as unfilterRow.
void unfilterFourRows(uint8_t* row, const uint8_t* prior, size_t stride, size_t bytes,
                      int bytesPerPixel, int filter, bool simd = true);

}  // namespace platform::graphics::png
