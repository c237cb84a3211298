#pragma once
// The inner loops of drawing: straight-alpha source pixels composited source-over onto
// premultiplied blue, green, red, alpha pixels. Internal to platform/graphics.
//
// For a source pixel (c, a) over a destination sample d, every sample becomes
//   colour: mul(c, a) + mul(d, 255 - a)      alpha: a + mul(dA, 255 - a)
// where mul(x, y) = round(x * y / 255), exact, computed as (t + (t >> 8)) >> 8 with
// t = x * y + 128. Over transparent black that is plain premultiplication, mul(c, a).
// An opaque source pixel replaces the destination; a transparent one leaves it.

#include <cstddef>
#include <cstdint>

namespace platform::graphics {

struct Compositors {
  void (*rgba)(uint8_t* dst, const uint8_t* src, size_t count);  // source red, green, blue, alpha
  void (*bgra)(uint8_t* dst, const uint8_t* src, size_t count);  // source blue, green, red, alpha
  void (*rgb)(uint8_t* dst, const uint8_t* src, size_t count);   // source red, green, blue, opaque
  // The same over a destination known to be all zeros, which they do not read.
  void (*rgbaOntoClear)(uint8_t* dst, const uint8_t* src, size_t count);
  void (*bgraOntoClear)(uint8_t* dst, const uint8_t* src, size_t count);
};

enum class Simd { none, ssse3, best };

// The loops of a level: the fastest this processor runs (AVX2, else SSSE3, else portable), at
// most SSSE3, or the portable ones. All give identical bytes.
const Compositors& compositors(Simd level = Simd::best);

}  // namespace platform::graphics
