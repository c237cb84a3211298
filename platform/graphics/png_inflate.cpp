#include "platform/graphics/png_inflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>

#include "platform/graphics/parallel_inflate.h"
#include "platform/graphics/png_unfilter.h"

namespace platform::graphics::png {

namespace {

constexpr size_t kFewestCpusToShare = 3;
constexpr size_t kFewestBytesToShare = 4 << 20;
constexpr size_t kMostRatioToShare = 8;
constexpr size_t kMostStretches = 4;

// Unfilters rows in place, top to bottom.
class Unfilter {
 public:
  Unfilter(uint8_t* memory, size_t stride, uint32_t height, int bytesPerPixel, const uint8_t* zeros)
      : memory_(memory), stride_(stride), height_(height), bpp_(bytesPerPixel), zeros_(zeros) {}

  // Unfilters the rows before `end` not yet done; false at a filter type above 4, leaving
  // that row and the ones below it as they are.
  bool to(uint32_t end) {
    while (next_ < end) {
      const uint32_t done = unfilterFrom(next_, end);
      if (!done) return false;
      next_ += done;
    }
    return true;
  }

  uint32_t height() const { return height_; }

 private:
  const uint8_t* above(uint32_t y) const { return y == 0 ? zeros_ : memory_ + size_t(y - 1) * stride_ + 1; }

  // Unfilters rows from `y`, before `end`: four at once where they all use Average or all Paeth
  // (libpng's writer filters nearly every row of photographs and noise with Average, and long
  // runs of a rendered frame's rows with Paeth), else one. The rows done, or 0 at a filter type
  // above 4.
  uint32_t unfilterFrom(uint32_t y, uint32_t end) const {
    uint8_t* row = memory_ + size_t(y) * stride_;
    const size_t bytes = stride_ - 1;
    const uint8_t filter = row[0];
    if (end - y >= 4 && bytes >= 4 * size_t(bpp_) && (filter == 3 || filter == 4) && row[stride_] == filter &&
        row[2 * stride_] == filter && row[3 * stride_] == filter) {
      unfilterFourRows(row + 1, above(y), stride_, bytes, bpp_, filter);
      return 4;
    }
    if (filter > 4) return 0;
    unfilterRow(row + 1, above(y), 0, bytes, bpp_, filter);
    return 1;
  }

  uint8_t* const memory_;
  const size_t stride_;
  const uint32_t height_;
  const int bpp_;
  const uint8_t* const zeros_;  // the row above the top one
  uint32_t next_ = 0;
};

// libdeflate in one call. It checks the zlib header and the Adler-32 itself.
bool inflateWhole(const uint8_t* in, size_t length, uint8_t* out, size_t size) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t usedIn = 0, usedOut = 0;
  return inflater &&
         libdeflate_zlib_decompress_ex(inflater.get(), in, length, out, size, &usedIn, &usedOut) ==
             LIBDEFLATE_SUCCESS &&
         usedIn == length && usedOut == size;
}

}  // namespace

Route chooseRoute(size_t rowBytes, size_t streamBytes, size_t cpus) {
  return cpus >= kFewestCpusToShare && rowBytes >= kFewestBytesToShare && rowBytes <= streamBytes * kMostRatioToShare
             ? Route::shared
             : Route::alone;
}

const char* routeName(Route route) { return route == Route::shared ? "shared" : "alone"; }

RowsOutcome inflateRows(const uint8_t* in, size_t length, uint8_t* memory, size_t stride, uint32_t height,
                        int bytesPerPixel, Route& route, size_t cpus) {
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[stride + 16]());
  if (!zeros) return RowsOutcome::badStream;
  Unfilter rows(memory, stride, height, bytesPerPixel, zeros.get());
  const size_t size = size_t(height) * stride;
  // Two stretches at least, so that the route is the same work on any machine it is asked of.
  const size_t stretches = std::clamp<size_t>(cpus, 2, kMostStretches);
  if (route != Route::shared || !inflateInParts(in, length, memory, size, stretches)) {
    route = Route::alone;
    if (!inflateWhole(in, length, memory, size)) return RowsOutcome::badStream;
  }
  return rows.to(height) ? RowsOutcome::decoded : RowsOutcome::badFilter;
}

}  // namespace platform::graphics::png
