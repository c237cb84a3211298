#include "platform/graphics/bitmap_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/graphics/color_space_impl.h"
#include "platform/graphics/compositing.h"
#include "platform/graphics/image_impl.h"
#include "platform/video/parallel_rows.h"

namespace platform::graphics {

namespace {

// Coordinates beyond this are outside any context, and keep the arithmetic below exact.
constexpr double kFar = double(int64_t(1) << 40);

// The pixels whose centres lie inside [from, from + length), clipped to [0, limit).
bool span(double from, double length, size_t limit, size_t& begin, size_t& end) {
  if (!std::isfinite(from) || !std::isfinite(length) || length <= 0) return false;
  double first = std::ceil(std::clamp(from - 0.5, -kFar, kFar));
  double last = std::ceil(std::clamp(from + length - 0.5, -kFar, kFar));
  double top = double(limit);
  begin = size_t(std::clamp(first, 0.0, top));
  end = size_t(std::clamp(last, 0.0, top));
  return begin < end;
}

}  // namespace

std::shared_ptr<BitmapContext> BitmapContext::create(void* data, size_t width, size_t height,
                                                     size_t bitsPerComponent, size_t bytesPerRow,
                                                     ColorSpaceRef space, uint32_t bitmapInfo) {
  if (!data || width == 0 || height == 0 || bitsPerComponent != 8) return nullptr;
  if (bitmapInfo != (kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst)) return nullptr;
  if (!space || !space->impl().isSRGB) return nullptr;
  constexpr size_t most = std::numeric_limits<size_t>::max();
  if (width > most / 4 || bytesPerRow < width * 4 || height > most / bytesPerRow) return nullptr;
  return std::shared_ptr<BitmapContext>(
      new BitmapContext(static_cast<uint8_t*>(data), width, height, bytesPerRow, std::move(space)));
}

void BitmapContext::clearRect(Rect rect) {
  size_t x0, x1, y0, y1;
  if (!span(rect.x, rect.width, width_, x0, x1) || !span(rect.y, rect.height, height_, y0, y1))
    return;
  // y grows upwards from the bottom row; memory starts at the top row.
  for (size_t y = height_ - y1; y < height_ - y0; ++y)
    std::memset(data_ + y * bytesPerRow_ + x0 * 4, 0, (x1 - x0) * 4);
  if (x0 == 0 && x1 == width_ && y0 == 0 && y1 == height_) clear_ = true;
}

void BitmapContext::drawImage(Rect rect, const Image& image) {
  const Image::Impl& im = image.impl();
  if (rect.width != double(im.width) || rect.height != double(im.height)) return;
  if (!(std::fabs(rect.x) < kFar && std::fabs(rect.y) < kFar)) return;
  if (rect.x != std::floor(rect.x) || rect.y != std::floor(rect.y)) return;
  // The image's lower-left corner sits at (rect.x, rect.y); its top row at memory row `top`.
  const int64_t left = int64_t(rect.x);
  const int64_t top = int64_t(height_) - int64_t(rect.y) - int64_t(im.height);
  const int64_t colBegin = std::max<int64_t>(0, -left);
  const int64_t colEnd = std::min<int64_t>(im.width, int64_t(width_) - left);
  const int64_t rowBegin = std::max<int64_t>(0, -top);
  const int64_t rowEnd = std::min<int64_t>(im.height, int64_t(height_) - top);
  if (colBegin >= colEnd || rowBegin >= rowEnd) return;
  const size_t count = size_t(colEnd - colBegin);

  const Compositors& loops = compositors();
  const bool ontoClear = clear_;
  clear_ = false;
  auto rgba = ontoClear ? loops.rgbaOntoClear : loops.rgba;
  auto bgra = ontoClear ? loops.bgraOntoClear : loops.bgra;
  // Converted rows go through a scratch row, one per thread kept from frame to frame. Rows are
  // independent, so slices of them are drawn at once; a conversion is safe to share between
  // threads.
  auto rows = [&](size_t first, size_t last) {
    thread_local std::vector<uint8_t> scratch;
    if (im.toSRGB && scratch.size() < count * 4) scratch.resize(count * 4);
    for (int64_t y = rowBegin + int64_t(first); y < rowBegin + int64_t(last); ++y) {
      const uint8_t* src = im.pixels + size_t(y) * im.stride +
                           size_t(colBegin) * size_t(im.channels);
      uint8_t* dst = data_ + size_t(top + y) * bytesPerRow_ + size_t(left + colBegin) * 4;
      if (!im.toSRGB) {
        (im.channels == 4 ? rgba : loops.rgb)(dst, src, count);
        continue;
      }
      im.toSRGB->convert(src, scratch.data(), count);
      bgra(dst, scratch.data(), count);
    }
  };
  video::parallelRows(size_t(rowEnd - rowBegin), count, rows);
}

}  // namespace platform::graphics
