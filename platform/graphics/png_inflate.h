#pragma once
// Inflating a PNG's image data and reversing its row filters: the fast path's routes, and the
// rule that picks one. Internal to platform/graphics.
//
// The rule, applied to each frame the fast path takes (8-bit RGB or RGBA, not interlaced, no
// palette or tRNS) and to nothing else:
//   - shared, with three CPUs or more, for 4 MiB of rows or more (height x (width x pixel bytes
//     + 1)) that the stream deflated to no less than an eighth of their size (photographs,
//     grain, noise: streams of short matches and literals, which inflate slowly): the stream is
//     inflated in as many stretches as there are CPUs, but at most 4, on the row pool
//     (parallel_inflate.h), and the calling thread then unfilters the rows. A stream that does
//     not split so goes alone.
//   - alone, for everything else: libdeflate inflates the whole stream in one call into the
//     rows on the calling thread, which then unfilters them.
// The CPUs are those the process may run on (its affinity mask, sched_getaffinity). So the route
// and the split of the work follow from the file and that count alone; which thread finishes
// first changes when a frame is done, never what is done. Every file the fast path does not
// take, or whose stream it cannot vouch for, goes to libpng (png_decode.h).

#include <cstddef>
#include <cstdint>

namespace platform::graphics::png {

enum class Route { alone, shared };

// The rule above, for `rowBytes` bytes of rows deflated to `streamBytes` on `cpus` CPUs.
Route chooseRoute(size_t rowBytes, size_t streamBytes, size_t cpus);

// The route's name in the route trace (png_decode.h): "alone" or "shared".
const char* routeName(Route route);

enum class RowsOutcome {
  decoded,
  badFilter,  // the stream is sound, but a row's filter type is above 4
  badStream,  // anything else: damaged, short or long, a window over 32 KiB, a preset
              // dictionary, bytes after the stream's end
};

// Inflates the zlib stream `in` of `length` bytes (the IDAT chunks' data) into `height` rows of
// `stride` bytes at `memory` (a filter type byte, then stride - 1 bytes of `bytesPerPixel`-byte
// pixels), and unfilters the rows in place, by `route`, the shared one in stretches for `cpus`
// CPUs. The stream must fill the rows exactly. `memory` holds height x stride bytes and 16 more
// past them, which must be readable and are never written. Unless decoded, the rows hold garbage. Both routes give the same outcome and the same rows for
// the same input. The shared route goes alone where the stream does not split, which it tells by
// setting `route` to alone. Safe to call from several threads at once.
RowsOutcome inflateRows(const uint8_t* in, size_t length, uint8_t* memory, size_t stride, uint32_t height,
                        int bytesPerPixel, Route& route, size_t cpus);

}  // namespace platform::graphics::png
