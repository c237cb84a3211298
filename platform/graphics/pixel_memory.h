#pragma once
// Memory for the samples of decoded images. The frames of a video all decode to one size, so
// the block of the image released last is kept and handed to the next image of that size
// instead of going back to the heap, which a block of 8 to 33 MB taken and returned for every
// frame fragments.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::graphics {

struct ReleasePixelMemory {
  size_t bytes = 0;
  void operator()(uint8_t* memory) const;
};

using PixelMemory = std::unique_ptr<uint8_t[], ReleasePixelMemory>;

// `bytes` of memory holding whatever it held before, or null when there is none. A block kept
// from an image of another size is freed first, so at most one image's worth is kept.
PixelMemory takePixelMemory(size_t bytes);

}  // namespace platform::graphics
