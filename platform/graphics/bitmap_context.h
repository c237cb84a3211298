#pragma once
// Drawing into caller-owned 8-bit memory.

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
  // A context over `data`, which the caller keeps alive and does not touch while drawing.
  // Only 32-bit little-endian premultiplied-first (blue, green, red, alpha in memory) is made;
  // anything else, or a null or too small layout, gives null.
  static std::shared_ptr<BitmapContext> create(void* data, size_t width, size_t height,
                                               size_t bitsPerComponent, size_t bytesPerRow,
                                               ColorSpaceRef space, uint32_t bitmapInfo);

  // Sets the rectangle to transparent black.
  void clearRect(Rect rect);
  void setInterpolationQuality(InterpolationQuality quality) { interpolation_ = quality; }
  InterpolationQuality interpolationQuality() const { return interpolation_; }
  // Composites the image, converted to the context's colour space, source-over and upright.
  // Images are drawn at their own size only: a rectangle of another size draws nothing.
  void drawImage(Rect rect, const Image& image);

 private:
  BitmapContext(uint8_t* data, size_t width, size_t height, size_t bytesPerRow, ColorSpaceRef space)
      : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow), space_(std::move(space)) {}

  uint8_t* data_;
  size_t width_;
  size_t height_;
  size_t bytesPerRow_;
  ColorSpaceRef space_;
  InterpolationQuality interpolation_ = InterpolationQuality::defaultQuality;
};

using BitmapContextRef = std::shared_ptr<BitmapContext>;

}  // namespace platform::graphics
