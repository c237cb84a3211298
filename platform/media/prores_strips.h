#pragma once
// A ProRes picture coded as horizontal strips, one after another, and the strips' frames
// stitched into the picture's one frame (SMPTE RDD 36).
//
// prores_ks codes each frame on one of its threads, so the last frames of a run, and the first,
// leave the other threads idle for a frame's coding time. Strips spread a frame over threads.
// A slice carries no position, only its place in the order, and its coding depends on its own
// samples alone at a fixed quantiser: the strips' slices are the whole picture's, provided the
// rows past the picture's last repeat it, as prores_ks pads a partial macroblock row itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::media {

struct Strips {
  int count;  // strips of the picture, in order from the top
  int rows;   // the height of each, the encoder's picture height
};

// How a picture `height` rows tall is cut: the fewest strips of at most 16 macroblock rows,
// equal in whole macroblock rows, so that strip i holds rows i × rows to (i + 1) × rows − 1 and
// the last one reaches past the picture by fewer macroblock rows than there are strips
// (1080: 5 strips of 14 macroblock rows, 2 past the picture; 2160: 9 of 15, none past). A
// picture of 16 macroblock rows or fewer is one strip of its own height. The rule depends on
// the size alone, so the output is the same on every machine.
Strips proResStrips(int height);

// Stitches the frames of a picture's strips, in order, into the frame of the whole picture,
// `height` rows tall, at `frame`, which has room for `capacity` bytes: strip 0's frame header
// with `height` in it; one picture whose header counts every slice of the picture's macroblock
// rows; their index entries and data in raster order. The slices of macroblock rows wholly past
// the picture are left out. Returns the frame's size. Nothing when the strips are not
// progressive frames of one width, one height in whole macroblock rows and one slice size that
// cover the picture's macroblock rows with their last strip, or when the frame would not fit.
std::optional<size_t> stitchStrips(std::span<const std::span<const uint8_t>> strips,
                                   uint32_t height, uint8_t* frame, size_t capacity);

}  // namespace platform::media
