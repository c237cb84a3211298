#pragma once
// Inflating one zlib stream on several threads at once. Internal to platform/graphics.
//
// A deflate stream (RFC 1951) decodes in order: its blocks begin at unmarked bit positions and a
// match may copy from the 32 KiB before it. Each thread here takes a stretch of the compressed
// bytes, finds the first bit there where a block with its own Huffman codes can begin, and
// decodes from it before the bytes ahead are known, noting a match that reaches back before its
// start as a reference into the unknown window. Once a stretch's last 32 KiB hold no such
// reference, ISA-L inflates the rest of it with them as its window (bytes, not symbols of two
// bytes, and no references to carry along). The stretches are then joined in order: each one's
// last block must end exactly where the next one's first began, which proves the guessed starts,
// and the references are resolved from the output before them.

#include <cstddef>
#include <cstdint>

namespace platform::graphics::png {

// Inflates the zlib stream `in` of `length` bytes into exactly `size` bytes at `out`, in `parts`
// stretches of equal shares of its bytes, shared out over the row pool
// (platform/video/parallel_rows.h). True only when the stream is sound, fills `size` bytes
// exactly, ends with a matching Adler-32 and is followed by nothing; `out` then holds what an
// in-order inflate gives. False whenever it cannot vouch for that, which includes sound streams
// it does not split (no block with its own codes near a stretch's start, an incomplete code, a
// guessed start that was not one): the caller then inflates the stream in order, which gives the
// verdict. Whether it splits follows from the stream and `parts` alone. `out` holds garbage
// after false.
bool inflateInParts(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t parts);

}  // namespace platform::graphics::png
