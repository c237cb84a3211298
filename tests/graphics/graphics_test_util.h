#pragma once
// Shared by the graphics tests: decoding bytes, drawing an image the way frame conversion does,
// reading decoded samples.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/image_impl.h"
#include "platform/graphics/image_source.h"
#include "platform/video/pixel_buffer.h"

namespace test {

inline platform::graphics::ImageRef decodePng(const std::string& bytes) {
  auto data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  auto source = platform::graphics::ImageSource::createWithData(data);
  return source ? source->createImageAtIndex(0) : nullptr;
}

// The decoded samples as packed RGBA rows, whatever layout the decoder chose.
inline std::vector<uint8_t> rgbaOf(const platform::graphics::Image& image) {
  const auto& im = image.impl();
  std::vector<uint8_t> out;
  out.reserve(size_t(im.width) * im.height * 4);
  for (uint32_t y = 0; y < im.height; ++y) {
    const uint8_t* row = im.pixels + y * im.stride;
    for (uint32_t x = 0; x < im.width; ++x) {
      const uint8_t* p = row + size_t(x) * im.channels;
      out.insert(out.end(), {p[0], p[1], p[2], im.channels == 4 ? p[3] : uint8_t(255)});
    }
  }
  return out;
}

// A pool buffer of the image's size, cleared and drawn into as frame conversion does.
inline platform::video::PixelBufferRef drawnBuffer(const platform::graphics::Image& image,
                                                   platform::video::PixelBufferPool& pool) {
  using namespace platform;
  video::PixelBufferRef buffer;
  if (pool.createPixelBuffer(buffer) != video::Return::success) return nullptr;
  buffer->lockBaseAddress(video::LockFlags::none);
  auto context = graphics::BitmapContext::create(
      buffer->baseAddress(), size_t(image.width()), size_t(image.height()), 8,
      buffer->bytesPerRow(), graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB),
      graphics::kBitmapByteOrder32Little | graphics::kImageAlphaPremultipliedFirst);
  if (!context) return nullptr;
  graphics::Rect all{0, 0, double(image.width()), double(image.height())};
  context->clearRect(all);
  context->setInterpolationQuality(graphics::InterpolationQuality::none);
  context->drawImage(all, image);
  buffer->unlockBaseAddress(video::LockFlags::none);
  return buffer;
}

inline std::shared_ptr<platform::video::PixelBufferPool> poolFor(int64_t width, int64_t height) {
  platform::video::PixelBufferAttributes attributes;
  attributes.pixelFormatType = platform::video::kPixelFormatType_32BGRA;
  attributes.width = width;
  attributes.height = height;
  return platform::video::PixelBufferPool::create(attributes);
}

// Packed BGRA rows (width x 4 bytes each) of a buffer.
inline std::vector<uint8_t> packedRows(platform::video::PixelBuffer& buffer) {
  buffer.lockBaseAddress(platform::video::LockFlags::readOnly);
  const auto* base = static_cast<const uint8_t*>(buffer.baseAddress());
  std::vector<uint8_t> out;
  for (int64_t y = 0; y < buffer.height(); ++y)
    out.insert(out.end(), base + y * buffer.bytesPerRow(),
               base + y * buffer.bytesPerRow() + buffer.width() * 4);
  buffer.unlockBaseAddress(platform::video::LockFlags::readOnly);
  return out;
}

// The image drawn over transparent black, as packed BGRA rows.
inline std::vector<uint8_t> drawn(const platform::graphics::Image& image) {
  auto pool = poolFor(image.width(), image.height());
  auto buffer = drawnBuffer(image, *pool);
  return buffer ? packedRows(*buffer) : std::vector<uint8_t>{};
}

}  // namespace test
