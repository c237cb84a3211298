#pragma once
// Converting decoded 8-bit samples into sRGB for drawing. Internal to platform/graphics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/compositing.h"

namespace platform::graphics {

// Converts rows of one sample layout into 8-bit sRGB blue, green, red, alpha, the source's alpha
// copied (255 where it has none). Immutable once made: any number of threads may convert
// through one at the same time.
class ToSRGB {
 public:
  virtual ~ToSRGB() = default;
  // `count` pixels from `src` to `bgra` (count x 4 bytes); the two do not overlap.
  virtual void convert(const uint8_t* src, uint8_t* bgra, size_t count) const = 0;
};

using ToSRGBRef = std::shared_ptr<const ToSRGB>;

// A profile of curves and a matrix, on samples of red, green, blue (`channels` 3) or red, green,
// blue, alpha (4): each sample goes through its channel's curve to linear light
// (`linear[channel][sample]`, clipped to [0, 1]), the three through `matrix` (rows: sRGB's linear
// red, green and blue), clipped to [0, 1] again, and out through the sRGB curve. Null when a
// value is not finite. At every SIMD level the bytes are the same.
ToSRGBRef matrixShaperToSRGB(const std::array<std::array<float, 256>, 3>& linear,
                             const std::array<std::array<double, 3>, 3>& matrix, int channels,
                             Simd level = Simd::best);

// Samples whose first byte of `step` (1 to 4) stands for the whole pixel, as grey expanded to
// R = G = B is: each becomes `table[byte]` (blue, green, red), with the alpha at byte 3 when
// `step` is 4.
ToSRGBRef tableToSRGB(const std::array<std::array<uint8_t, 3>, 256>& table, int step);

// An lcms2 transform (cmsHTRANSFORM) that writes blue, green, red and a byte it need not fill,
// from samples of `channels` bytes a pixel, alpha (if any) the last. lcms2 transforms keep no
// state between calls (each call works on its own copy of the cache), so one may serve several
// threads at once.
ToSRGBRef lcmsToSRGB(std::shared_ptr<void> transform, int channels);

}  // namespace platform::graphics
