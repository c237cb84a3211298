#pragma once
// Inflating a PNG's image data and reversing its row filters, on several threads for large
// images. Internal to platform/graphics.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::graphics::png {

enum class RowsOutcome {
  decoded,
  badFilter,  // the stream is sound, but a row's filter type is above 4
  badStream,  // anything else: damaged, short or long, a window over 32 KiB, a preset
              // dictionary, bytes after the stream's end
  badChunk,   // a chunk of the stream failed its check as it was joined
};

// Makes bytes [from, to) of the stream readable where it lies, a part from its start or one to
// its end, with [0, length) all of it: a PNG's IDAT chunks are joined into one buffer a part at
// a time, so that two threads may each join their own part at once. False where a chunk's CRC
// is wrong.
using Join = std::function<bool(size_t from, size_t to)>;

// Inflates the zlib stream `in` of `length` bytes (the IDAT chunks' data, each part joined by
// `join` before it is read) into `height` rows of `stride` bytes at `memory` (a filter type byte,
// then stride - 1 bytes of `bytesPerPixel`-byte pixels), and unfilters the rows in place. The
// stream must fill the rows exactly. `memory` holds height x stride bytes and 16 more past them,
// which must be readable; the first of those is written when the stream is too long. Unless
// decoded, the rows hold garbage.
//
// Where the row pool (platform/video/parallel_rows.h) has three threads or more, a stream that
// deflated the rows to no less than an eighth is inflated in stretches on the pool
// (parallel_inflate.h) from 4 MiB of rows, and the rows are then unfiltered on the pool where a
// quarter or more of them use Sub, Average or Paeth, else on the calling thread. Other images from
// 4 MiB, and all with two CPUs, share the work with one helper thread, made once for the process:
// a stream that deflated the rows to no less than an eighth splits in two, the caller joining and
// inflating the head with ISA-L and unfiltering behind it while the helper joins and decodes the
// tail (parallel_inflate.h) and then unfilters, from the bottom up, the rows from each row filtered
// with None or Sub (which reads nothing of the row above) until it meets the caller; others
// inflate on the caller with ISA-L a band at a time while the helper unfilters the rows behind it.
// Each of these uses of other threads is taken only while it is timed faster than the calling
// thread alone (timed_choice.h); without the pool, the calling thread inflates with libdeflate in
// one call. Smaller images, and every image with a single CPU, in a forked child or while another
// call has the helper, take the serial route on the calling thread: a stream that deflated the
// rows to no less than an eighth inflates with ISA-L a band at a time, each band's settled rows
// unfiltered right behind it; a smooth one with libdeflate in one call, then the rows.
// Safe to call from several threads at once.
RowsOutcome inflateRows(const uint8_t* in, size_t length, const Join& join, uint8_t* memory, size_t stride,
                        uint32_t height, int bytesPerPixel);

}  // namespace platform::graphics::png
