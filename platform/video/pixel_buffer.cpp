/*
 * Hands out frame memory in 64-byte-aligned blocks and reuses it once frames are dropped. A pool
 * checks its attributes and works out the row stride once, so all its blocks have one size. Each
 * buffer takes a block from the free list it shares with the pool, and its destructor puts the
 * block back there. A mutex guards that list alone; a buffer's lock count and tags are plain
 * fields.
 */
#include "platform/video/pixel_buffer.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace platform::video {

namespace {
constexpr size_t kRowAlignment = 64;
}

// Memory of buffers that were released, kept for the next createPixelBuffer. Every buffer
// holds a reference, so the free list outlives the pool if buffers do.
struct PixelBuffer::Recycler {
  size_t bytes;
  std::mutex mutex;
  std::vector<void*> free;

  explicit Recycler(size_t bytes) : bytes(bytes) {}
  ~Recycler() {
    for (void* memory : free) std::free(memory);
  }

  void* take() {
    {
      std::lock_guard lock(mutex);
      if (!free.empty()) {
        void* memory = free.back();
        free.pop_back();
        return memory;
      }
    }
    // Runs after the mutex is let go, so a slow allocation doesn't hold up give() on another
    // thread. The size is a multiple of the alignment because every row is.
    return std::aligned_alloc(kRowAlignment, bytes);
  }

  void give(void* memory) {
    std::lock_guard lock(mutex);
    free.push_back(memory);
  }
};

PixelBuffer::PixelBuffer(int64_t width, int64_t height, size_t bytesPerRow, void* memory,
                         std::shared_ptr<Recycler> home)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      memory_(memory),
      home_(std::move(home)) {}

// home_ is still held in this body, as members are destroyed after it. If the pool is gone and
// this was the last buffer, releasing home_ then frees the whole list.
PixelBuffer::~PixelBuffer() { home_->give(memory_); }

Return PixelBuffer::lockBaseAddress(LockFlags) {
  // The flags are not looked at: a read-only lock counts like any other.
  ++lockCount_;
  return Return::success;
}

Return PixelBuffer::unlockBaseAddress(LockFlags) {
  if (lockCount_ == 0) return Return::invalidArgument;
  --lockCount_;
  return Return::success;
}

void* PixelBuffer::baseAddress() const { return lockCount_ > 0 ? memory_ : nullptr; }

namespace {
template <typename Tag>
void setTag(std::optional<Tag> Attachments::*field, Tag value, AttachmentMode mode,
            Attachments& propagated, Attachments& notPropagated) {
  // Named references: g++ 12 drops the store through `(c ? a : b).*field` in a template.
  bool propagate = mode == AttachmentMode::shouldPropagate;
  Attachments& into = propagate ? propagated : notPropagated;
  Attachments& other = propagate ? notPropagated : propagated;
  into.*field = value;
  other.*field = std::nullopt;
}
}  // namespace

void PixelBuffer::setAttachment(ColorPrimaries value, AttachmentMode mode) {
  setTag(&Attachments::colorPrimaries, value, mode, propagated_, notPropagated_);
}

void PixelBuffer::setAttachment(TransferFunction value, AttachmentMode mode) {
  setTag(&Attachments::transferFunction, value, mode, propagated_, notPropagated_);
}

void PixelBuffer::setAttachment(YCbCrMatrix value, AttachmentMode mode) {
  setTag(&Attachments::yCbCrMatrix, value, mode, propagated_, notPropagated_);
}

Attachments PixelBuffer::attachments(AttachmentMode mode) const {
  return mode == AttachmentMode::shouldPropagate ? propagated_ : notPropagated_;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(const PixelBufferAttributes& attributes) {
  if (attributes.pixelFormatType != kPixelFormatType_32BGRA) return nullptr;
  if (attributes.width <= 0 || attributes.height <= 0) return nullptr;
  // Keep rows and the whole buffer addressable with signed arithmetic, as decoders expect.
  constexpr uint64_t limit = std::numeric_limits<int32_t>::max();
  uint64_t w = static_cast<uint64_t>(attributes.width);
  uint64_t h = static_cast<uint64_t>(attributes.height);
  if (w > limit / 4) return nullptr;
  // Rounds up to whole 64-byte units: a width of 100 needs 400 bytes, (400 + 63) / 64 is 7, so
  // rows are 448 bytes apart.
  uint64_t bytesPerRow = (w * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // Divides because h * bytesPerRow could itself overflow; the width is at least 1 here, so the
  // divisor is never 0.
  if (h > std::numeric_limits<int64_t>::max() / bytesPerRow) return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(attributes, bytesPerRow));
}

PixelBufferPool::PixelBufferPool(const PixelBufferAttributes& attributes, size_t bytesPerRow)
    : attributes_(attributes),
      bytesPerRow_(bytesPerRow),
      recycler_(std::make_shared<PixelBuffer::Recycler>(bytesPerRow *
                                                        static_cast<size_t>(attributes.height))) {}

Return PixelBufferPool::createPixelBuffer(PixelBufferRef& out) {
  // Comes before take(): if `out` held the last reference to a buffer of this pool, its block is
  // back in the list in time to be reused.
  out.reset();
  void* memory = recycler_->take();
  if (!memory) return Return::allocationFailed;
  out.reset(
      new PixelBuffer(attributes_.width, attributes_.height, bytesPerRow_, memory, recycler_));
  return Return::success;
}

}  // namespace platform::video
