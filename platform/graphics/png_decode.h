#pragma once
// The two PNG decoders behind ImageSource::createImageAtIndex, exposed for differential checks
// (tests, fuzz targets). Internal to platform/graphics.
//
// The fast path takes 8-bit RGB and RGBA files that are not interlaced and carry no tRNS or
// PLTE; it either decodes a file, refuses it where libpng is certain to refuse it too (a bad
// CRC in a critical chunk, a bad filter type, too many pixels), or leaves it to libpng (any
// other fault, among them every zlib stream that does not inflate to exactly the right size).
// Both produce the same pixels for the files both read.
//
// With the environment variable QUILBO_TRACE_ROUTES set to "stderr" or to a file's path (made
// afresh) when the program starts, decode() writes one line per file there: its size and layout,
// and the route it took (fast, refused, or libpng). Nothing is written where the file cannot be
// opened.
//
// Known gap: libdeflate, which inflates on the route alone, accepts a few deflate headers that
// zlib refuses (more than 286 literal/length or 30 distance codes declared, RFC 1951 3.2.7). A
// stream built that way whose Adler-32 still matches decodes on the fast path and is refused by
// libpng.

#include <cstddef>
#include <cstdint>

#include "platform/graphics/image_source.h"

namespace platform::graphics::png {

enum class FastOutcome { decoded, refused, notHandled };

// The fast path alone: an image when `outcome` is decoded, else null.
ImageRef decodeFast(const uint8_t* data, size_t size, FastOutcome& outcome);
// libpng alone: null when the file does not decode.
ImageRef decodeLibpng(const uint8_t* data, size_t size);
// What createImageAtIndex(0) does: the fast path, then libpng for what it leaves.
ImageRef decode(const uint8_t* data, size_t size);

}  // namespace platform::graphics::png
