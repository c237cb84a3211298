/*
 * Turns a decoded image into a pixel buffer ready to append: a pooled buffer is locked, drawn into
 * through a bitmap context, made straight for prores4444, tagged and unlocked. drawFrame hands a
 * failure back to its caller, so workers can use it; pixelBuffer ends the run on one.
 */
#include "encode/frame_conversion.h"

#include <cstdlib>

#include "common/fail.h"
#include "common/run_state.h"
#include "platform/graphics/bitmap_context.h"

using namespace run;

using namespace platform;

DrawnFrame drawFrame(const graphics::Image& image, int64_t width, int64_t height) {
  // Called only once start has made the adaptor; anything else is a fault in the run's order.
  if (!adaptor) std::abort();
  std::shared_ptr<video::PixelBufferPool> pool = adaptor->pixelBufferPool();
  if (!pool) return {nullptr, "out of memory for a frame"};
  video::PixelBufferRef buffer;
  if (pool->createPixelBuffer(buffer) != video::Return::success || !buffer)
    return {nullptr, "out of memory for a frame"};

  buffer->lockBaseAddress(video::LockFlags::none);
  auto* base = static_cast<uint8_t*>(buffer->baseAddress());
  size_t bytesPerRow = buffer->bytesPerRow();
  // A buffer without memory cannot be drawn into: the same outcome as a refused context.
  if (!base) return {nullptr, "couldn't make a frame buffer"};
  graphics::BitmapContextRef context = graphics::BitmapContext::create(
      base, size_t(width), size_t(height), 8, bytesPerRow, srgb,
      graphics::kBitmapByteOrder32Little | graphics::kImageAlphaPremultipliedFirst);
  if (!context) return {nullptr, "couldn't make a frame buffer"};

  const graphics::Rect all{0, 0, double(width), double(height)};
  // A pooled buffer may still hold an earlier frame, which would show through the image's
  // transparent pixels.
  context->clearRect(all);
  context->setInterpolationQuality(graphics::InterpolationQuality::none);
  context->drawImage(all, image);
  // The context draws premultiplied colour, so this has to follow the drawing. A colour byte of 64
  // at alpha 128 becomes (64 × 255 + 64) / 128 = 128.
  if (format == "prores4444") makeStraight(base, bytesPerRow, width, height);

  buffer->setAttachment(video::ColorPrimaries::ITU_R_709_2, video::AttachmentMode::shouldPropagate);
  buffer->setAttachment(video::TransferFunction::ITU_R_709_2,
                        video::AttachmentMode::shouldPropagate);
  buffer->setAttachment(video::YCbCrMatrix::ITU_R_709_2, video::AttachmentMode::shouldPropagate);

  // The context points into the buffer's memory, so it is let go before the unlock.
  context.reset();
  buffer->unlockBaseAddress(video::LockFlags::none);
  return {std::move(buffer), nullptr};
}

video::PixelBufferRef pixelBuffer(const graphics::Image& image, int64_t width, int64_t height) {
  DrawnFrame drawn = drawFrame(image, width, height);
  if (drawn.failure) fail(drawn.failure);
  return std::move(drawn.buffer);
}
