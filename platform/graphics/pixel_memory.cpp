#include "platform/graphics/pixel_memory.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform::graphics {

namespace {

std::mutex mutex;
// Blocks of released images, all keptBytes long. Never destroyed, as images may be released while
// the process exits.
std::vector<uint8_t*>& kept = *new std::vector<uint8_t*>;
size_t keptBytes = 0;
size_t made = 0;  // blocks of keptBytes handed out or kept; kept has room for all of them

}  // namespace

PixelMemory takePixelMemory(size_t bytes) {
  std::vector<uint8_t*> stale;
  {
    std::lock_guard lock(mutex);
    if (keptBytes == bytes && !kept.empty()) {
      uint8_t* block = kept.back();
      kept.pop_back();
      return PixelMemory(block, {bytes});
    }
    if (keptBytes != bytes) {
      stale.swap(kept);
      keptBytes = bytes;
      made = 0;
    }
    // Room to keep the new block when it is released, which must not fail then.
    try {
      kept.reserve(++made);
    } catch (const std::bad_alloc&) {
      --made;
      return nullptr;
    }
  }
  for (uint8_t* block : stale) delete[] block;
  return PixelMemory(new (std::nothrow) uint8_t[bytes], {bytes});
}

void ReleasePixelMemory::operator()(uint8_t* memory) const {
  {
    std::lock_guard lock(mutex);
    if (bytes == keptBytes && kept.size() < made) {
      kept.push_back(memory);
      return;
    }
  }
  delete[] memory;
}

}  // namespace platform::graphics
