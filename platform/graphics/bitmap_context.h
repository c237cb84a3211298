#pragma once
// Drawing into caller-owned 8-bit memory.
//
// Coordinates are in pixels with the origin at the lower-left corner and y growing upwards, as
// the platform's drawing has them; in memory the first row is the top one, so images come out
// upright. A context is used from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/color_space.h"
#include "platform/graphics/image_source.h"

namespace platform::graphics {

// Bitmap info: byte order and alpha placement, combined by |.
inline constexpr uint32_t kBitmapByteOrder32Little = 2u << 12;
inline constexpr uint32_t kImageAlphaPremultipliedFirst = 2;

enum class InterpolationQuality { defaultQuality = 0, none = 1, low = 2, high = 3, medium = 4 };

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class BitmapContext {
 public:
  // A context over `data`, `height` rows of `bytesPerRow` bytes, which the caller keeps alive and
  // does not write to from a clear until the next drawing (it may read it at any time, and
  // write to it after drawing). Only 8 bits a component, sRGB, and bitmap info
  // kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst (8194: blue, green, red,
  // premultiplied alpha in memory) are made; anything else, a null pointer, a zero size or rows
  // shorter than width x 4 bytes give null.
  static std::shared_ptr<BitmapContext> create(void* data, size_t width, size_t height,
                                               size_t bitsPerComponent, size_t bytesPerRow,
                                               ColorSpaceRef space, uint32_t bitmapInfo);

  // Sets the pixels whose centres lie in the rectangle to transparent black (all four bytes 0).
  // The bytes after width x 4 in each row are never touched.
  void clearRect(Rect rect);
  // Kept for callers to read back; drawing never scales, so it changes no pixel.
  void setInterpolationQuality(InterpolationQuality quality) { interpolation_ = quality; }
  InterpolationQuality interpolationQuality() const { return interpolation_; }
  // Converts the image's colours to sRGB (relative colorimetric; none for sRGB images)
  // and composites them source-over, upright, with the image's lower-left corner at
  // (rect.x, rect.y), clipped to the context. Each sample becomes round(c x a / 255) +
  // round(d x (255 - a) / 255) for colours and a + round(d x (255 - a) / 255) for alpha, each
  // rounding exact: over transparent black, plain premultiplication. Images are drawn at their
  // own size and at whole-pixel positions only: any other rectangle draws nothing.
  void drawImage(Rect rect, const Image& image);

 private:
  BitmapContext(uint8_t* data, size_t width, size_t height, size_t bytesPerRow, ColorSpaceRef space)
      : data_(data),
        width_(width),
        height_(height),
        bytesPerRow_(bytesPerRow),
        space_(std::move(space)) {}

  uint8_t* data_;
  size_t width_;
  size_t height_;
  size_t bytesPerRow_;
  ColorSpaceRef space_;
  InterpolationQuality interpolation_ = InterpolationQuality::defaultQuality;
  // The whole context was cleared and nothing drawn since: drawing need not read the memory.
  bool clear_ = false;
};

using BitmapContextRef = std::shared_ptr<BitmapContext>;

}  // namespace platform::graphics
