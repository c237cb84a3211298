#pragma once
// What a decoded image holds. Internal to platform/graphics (and its tests and fuzz targets).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/color_conversion.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/image_source.h"
#include "platform/graphics/pixel_memory.h"

namespace platform::graphics {

// 8-bit samples with straight (not premultiplied) alpha, as the file stored them: no colour
// conversion has been applied yet.
struct Image::Impl {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 4;                 // 3: red, green, blue; 4: red, green, blue, alpha
  size_t stride = 0;                // bytes from the start of one row to the next
  const uint8_t* pixels = nullptr;  // the top row, inside `memory`
  PixelMemory memory;
  ColorSpaceRef space;
  // The conversion from `space`, for rows of this layout, to 8-bit sRGB in blue, green, red,
  // alpha order. Null when `space` is sRGB and the samples need no conversion.
  ToSRGBRef toSRGB;
};

}  // namespace platform::graphics
