#include "platform/graphics/png_inflate.h"

#include <libdeflate.h>

#include <memory>
#include <new>

#include "platform/graphics/png_unfilter.h"

namespace platform::graphics::png {

namespace {

// Unfilters the rows in place, top to bottom, the row above the top one at `zeros`: four at
// once where they all use Average or all Paeth (libpng's writer filters nearly every row of
// photographs with Average, and long runs of a rendered frame's rows with Paeth), else one.
// False at a filter type above 4.
bool unfilterRows(uint8_t* memory, size_t stride, uint32_t height, int bpp, const uint8_t* zeros) {
  const size_t bytes = stride - 1;
  for (uint32_t y = 0; y < height;) {
    uint8_t* row = memory + size_t(y) * stride;
    const uint8_t* above = y == 0 ? zeros : row - stride + 1;
    const uint8_t filter = row[0];
    if (height - y >= 4 && bytes >= 4 * size_t(bpp) && (filter == 3 || filter == 4) &&
        row[stride] == filter && row[2 * stride] == filter && row[3 * stride] == filter) {
      unfilterFourRows(row + 1, above, stride, bytes, bpp, filter);
      y += 4;
      continue;
    }
    if (filter > 4) return false;
    unfilterRow(row + 1, above, 0, bytes, bpp, filter);
    ++y;
  }
  return true;
}

// libdeflate in one call. It checks the zlib header and the Adler-32 itself. Each thread keeps
// its decompressor from frame to frame: it holds no state between calls.
bool inflateWhole(const uint8_t* in, size_t length, uint8_t* out, size_t size) {
  thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>
      inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t usedIn = 0, usedOut = 0;
  return inflater &&
         libdeflate_zlib_decompress_ex(inflater.get(), in, length, out, size, &usedIn, &usedOut) ==
             LIBDEFLATE_SUCCESS &&
         usedIn == length && usedOut == size;
}

}  // namespace

RowsOutcome inflateRows(const uint8_t* in, size_t length, uint8_t* memory, size_t stride,
                        uint32_t height, int bytesPerPixel) {
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[stride + 16]());
  if (!zeros) return RowsOutcome::badStream;
  if (!inflateWhole(in, length, memory, size_t(height) * stride)) return RowsOutcome::badStream;
  return unfilterRows(memory, stride, height, bytesPerPixel, zeros.get()) ? RowsOutcome::decoded
                                                                          : RowsOutcome::badFilter;
}

}  // namespace platform::graphics::png
