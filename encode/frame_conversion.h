#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics/image_source.h"
#include "platform/video/pixel_buffer.h"

// A frame drawn by drawFrame: its buffer, or, where there is none, the line that says why.
struct DrawnFrame {
  platform::video::PixelBufferRef buffer;
  const char* failure = nullptr;  // "out of memory for a frame" or "couldn't make a frame buffer"
};

// Draws `image` (exactly width × height) into a BGRA buffer from the adaptor's pool as 8-bit
// sRGB, premultiplied for "h264" and straight for "prores4444", tagged BT.709. The caller owns
// the buffer. Fails with "out of memory for a frame" when the pool or a buffer cannot be had,
// and "couldn't make a frame buffer" when the buffer has no memory or no context can be made
// over it. Reads adaptor, srgb and format; main thread only.
platform::video::PixelBufferRef pixelBuffer(const platform::graphics::Image& image, int64_t width,
                                            int64_t height);

// The same without failing: the failure comes back with the frame. Safe on any thread, and on
// several at once, once start has made the adaptor: what it reads is not written again.
DrawnFrame drawFrame(const platform::graphics::Image& image, int64_t width, int64_t height);

// Turns premultiplied BGRA pixels into straight ones in place: each colour byte c of a pixel
// with alpha 0 < a < 255 becomes min(255, (c × 255 + a / 2) / a). The bytes after the first
// width × 4 of each row are left alone; nothing happens when width or height is not positive.
// `simd` takes the AVX2 loop where the processor has it; without it, the portable one. Both give
// identical bytes.
void makeStraight(uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height,
                  bool simd = true);
