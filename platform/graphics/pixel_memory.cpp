/*
 * Keeps the last released pixel block in one mutex-guarded slot, and hands it out again when a
 * request matches its size exactly.
 */
#include "platform/graphics/pixel_memory.h"

#include <mutex>
#include <new>
#include <utility>

namespace platform::graphics {

namespace {

std::mutex mutex;
uint8_t* kept = nullptr;  // the block of the image released last
size_t keptBytes = 0;

}  // namespace

PixelMemory takePixelMemory(size_t bytes) {
  uint8_t* stale = nullptr;
  {
    std::lock_guard lock(mutex);
    if (kept && keptBytes == bytes) return PixelMemory(std::exchange(kept, nullptr), {bytes});
    stale = std::exchange(kept, nullptr);
  }
  // Freed after unlocking, so no other thread waits on the heap.
  delete[] stale;
  // Uninitialised, and null if allocation fails.
  return PixelMemory(new (std::nothrow) uint8_t[bytes], {bytes});
}

void ReleasePixelMemory::operator()(uint8_t* memory) const {
  uint8_t* stale = nullptr;
  {
    std::lock_guard lock(mutex);
    stale = std::exchange(kept, memory);
    keptBytes = bytes;
  }
  delete[] stale;
}

}  // namespace platform::graphics
