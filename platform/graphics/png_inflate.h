#pragma once
// Inflating a PNG's image data and reversing its row filters: the fast path's one route.
// Internal to platform/graphics.
//
// libdeflate inflates the whole zlib stream in one call into the rows on the calling thread,
// which then unfilters them. Frames are decoded side by side, each on a thread of its own, so a
// frame is never split between threads here. Every file the fast path does not take, or whose
// stream it cannot vouch for, goes to libpng (png_decode.h).

#include <cstddef>
#include <cstdint>

namespace platform::graphics::png {

enum class RowsOutcome {
  decoded,
  badFilter,  // the stream is sound, but a row's filter type is above 4
  badStream,  // anything else: damaged, short or long, a window over 32 KiB, a preset
              // dictionary, bytes after the stream's end
};

// Inflates the zlib stream `in` of `length` bytes (the IDAT chunks' data) into `height` rows of
// `stride` bytes at `memory` (a filter type byte, then stride - 1 bytes of `bytesPerPixel`-byte
// pixels), and unfilters the rows in place. The stream must fill the rows exactly. `memory`
// holds height x stride bytes and 16 more past them, which must be readable and are never
// written. Unless decoded, the rows hold garbage. Safe to call from several threads at once.
RowsOutcome inflateRows(const uint8_t* in, size_t length, uint8_t* memory, size_t stride,
                        uint32_t height, int bytesPerPixel);

}  // namespace platform::graphics::png
