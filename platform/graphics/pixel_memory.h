#pragma once
// Memory for the samples of decoded images. The frames of a video all decode to one size, so
// the blocks of released images are kept and handed to the next images of that size instead of
// going back to the system: blocks of 8 to 33 MB taken and returned for every frame fragment the
// heap, or come as fresh pages each time. Frames are decoded several at a time, so as many blocks
// are kept as were in use at once.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::graphics {

struct ReleasePixelMemory {
  size_t bytes = 0;
  void operator()(uint8_t* memory) const;
};

using PixelMemory = std::unique_ptr<uint8_t[], ReleasePixelMemory>;

// `bytes` of memory holding whatever it held before, or null when there is none. Blocks kept from
// images of another size are freed first, so only blocks of one size are ever kept. Safe on any
// thread.
PixelMemory takePixelMemory(size_t bytes);

}  // namespace platform::graphics
