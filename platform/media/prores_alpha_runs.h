#pragma once
// Ending every slice's alpha data in an encoded ProRes frame with its run code (SMPTE RDD 36).
//
// A slice's alpha samples are coded as pairs of a difference code and a run code, and the last
// difference needs its run code too, "no repeat" (a single 1 bit) when the slice ends there.
// prores_ks leaves that last code out; decoders that keep to the syntax then lose the alpha.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::media {

// Walks the alpha codes of every slice of the progressive frame in `frame[0, size)` (its
// frame_size and 'icpf' first, its frame header already conformed). Where a slice's last code is
// a difference and its zero padding has a bit to spare, writes the run code there, in place.
// Returns the slices, in slice order, that need one more byte for it (see appendRunCodes): none
// when every slice ends right, and then the frame is unchanged. Nothing when the bytes are not a
// whole progressive frame, or when a slice that needs the byte is already as large as its 16-bit
// slice index entry can say; the slices before it may then have been mended.
std::optional<std::vector<uint32_t>> endAlphaRuns(uint8_t* frame, size_t size);

// Gives each of `slices` (as endAlphaRuns returned them for the same frame) one more byte, 0x80:
// the run code and its padding. `frame` holds `size` bytes and has room for `slices.size()` more;
// the slices after each grown one move up, and the slice index, picture_size and frame_size say
// the new sizes. Returns the frame's new size.
size_t appendRunCodes(uint8_t* frame, size_t size, std::span<const uint32_t> slices);

}  // namespace platform::media
