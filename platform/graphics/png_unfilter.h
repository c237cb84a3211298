#pragma once
// Reversing PNG's per-row filters (PNG, Third Edition, 7.3 and 9) for 3- and 4-byte pixels.
// Internal to platform/graphics.

#include <cstddef>
#include <cstdint>

namespace platform::graphics::png {

// Unfilters one row of `bytes` bytes in place, given the row above already unfiltered (all
// zeros for the top row). `filter` is 1 (Sub), 2 (Up), 3 (Average) or 4 (Paeth); 0 needs
// nothing. Both rows must stay readable, and `row` writable, for 1 byte past `bytes`: that byte
// is read and written back unchanged. `simd` picks the SSE2 loops where the build has them (SSE4.1 for Paeth, where the
// processor has it); without it, the portable ones. Both give identical bytes.
void unfilterRow(uint8_t* row, const uint8_t* prior, size_t bytes, int bytesPerPixel, int filter,
                 bool simd = true);

}  // namespace platform::graphics::png
