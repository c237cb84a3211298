#pragma once
// Bringing the frame header of an encoded ProRes frame in line with SMPTE RDD 36.

#include <cstddef>
#include <cstdint>

namespace platform::media {

// Colour codes as ITU-T H.273 numbers them (1 is ITU-R BT.709 for all three).
struct ColourCodes {
  uint8_t primaries;
  uint8_t transfer;
  uint8_t matrix;
};

// Rewrites, in place, the header of the frame that starts at `frame` (its frame_size and 'icpf'
// first): the bitstream version its chroma format and alpha channel require, reserved bits
// zero, and `colour` in the colour fields. False, leaving the bytes alone, when they do not
// hold a whole frame header.
bool conformFrameHeader(uint8_t* frame, size_t size, ColourCodes colour);

}  // namespace platform::media
