#pragma once
// BGRA pixel buffers to the encoders' pictures: ITU-R BT.709 Y'CbCr (matrix of Table 4 items
// 3.2-3.5), limited range, from full-range 8-bit R'G'B'. Each sample is the real-number formula
// rounded to nearest, to within 2^-11 of a sample step: a result differs from it only where the
// real value lies that close to a half, and then by one.

#include <cstddef>
#include <cstdint>

namespace platform::media {

// Both conversions run in row slices on the process's cores (video::parallelRows), on the
// calling thread alone while those are busy with another pass, and return when the picture is
// complete. They write every sample of the picture and nothing past its rows' ends.

// Which code converts. `fastest` is the widest the processor has; `portable` is plain C++. Both
// give the same samples.
enum class ConversionPath { fastest, portable };

// Borrowed pixels: `height` rows of `width` BGRA pixels (bytes B, G, R, A), `bytesPerRow` apart.
struct BGRAPixels {
  const uint8_t* base = nullptr;
  size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// Borrowed planes of a picture, rows `bytesPerRow[i]` bytes apart.
struct Planes {
  uint8_t* base[4] = {};
  ptrdiff_t bytesPerRow[4] = {};
};

// The coded side of an H.264 4:2:0 picture holding `size` pixels: whole chroma samples, so an
// odd side is one larger.
constexpr int codedSide420(int size) { return size + (size & 1); }

// Straight-alpha BGRA to 4:4:4 Y'CbCr with alpha, 10 bits in the low bits of little-endian
// 16-bit samples (planes Y, Cb, Cr, A), the picture the same size as the pixels. Alpha a becomes
// 4a + a / 128, and 1023 for 255.
void convertToYCbCrA444(const BGRAPixels& pixels, const Planes& picture,
                        ConversionPath path = ConversionPath::fastest);

// BGRA already composited over black (alpha is ignored) to 8-bit 4:2:0 Y'CbCr (planes Y, Cb,
// Cr) of codedSide420 of each side. The coded luma column and row past an odd side repeat the
// last ones; chroma is sited as ITU-T H.264 Annex E chroma sample location type 0 has it, each
// sample filtered from the pixels around it with the edge pixels repeated outwards.
void convertToYCbCr420(const BGRAPixels& pixels, const Planes& picture,
                       ConversionPath path = ConversionPath::fastest);

}  // namespace platform::media
