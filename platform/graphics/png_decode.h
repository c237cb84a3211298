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
// Known gap, kept on purpose: libdeflate, which inflates on the fast path, reads a few streams
// that RFC 1951 rules out and zlib refuses, each in one plain way: literal/length symbols 286
// and 287 in a fixed block (3.2.6) as a match of 258 bytes, like 285; more than 286
// literal/length or 30 distance codes declared (3.2.7), the extra ones unused; and the free
// codeword of a literal/length or distance code that has only one, as that one. A stream built
// so whose Adler-32 still matches decodes on the fast path, on every route, and is refused by
// libpng. Refusing them would take a second inflate of every stream.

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
