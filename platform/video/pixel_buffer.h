#pragma once
// Pixel buffers and the pool they come from.
//
// A pixel buffer is one frame's worth of memory with a fixed layout: `height` rows, each
// `bytesPerRow()` bytes long, the first row being the top of the picture. Buffers are shared
// (std::shared_ptr); when the last reference goes, the memory returns to its pool for reuse.
// Rows start on 64-byte boundaries, so bytesPerRow() is width × 4 rounded up to a multiple of 64.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::video {

// Four-character code of the only pixel format here: 32 bits a pixel, bytes in memory
// blue, green, red, alpha.
inline constexpr uint32_t kPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

// What a buffer call returns: success, or why it failed. The values are the platform's.
enum class Return : int32_t { success = 0, invalidArgument = -6661, allocationFailed = -6662 };

// Asks for memory that can be shared with other processes. Plain memory serves here; the entry
// is accepted so that attributes read as the platform's do.
struct IOSurfaceProperties {};

struct PixelBufferAttributes {
  uint32_t pixelFormatType = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<IOSurfaceProperties> ioSurfaceProperties;
};

// Colour tags a buffer can carry. Each has one value here, ITU-R BT.709.
enum class ColorPrimaries { ITU_R_709_2 };
enum class TransferFunction { ITU_R_709_2 };
enum class YCbCrMatrix { ITU_R_709_2 };

enum class AttachmentMode : uint32_t { shouldNotPropagate = 0, shouldPropagate = 1 };

// The tags set on a buffer in one mode.
struct Attachments {
  std::optional<ColorPrimaries> colorPrimaries;
  std::optional<TransferFunction> transferFunction;
  std::optional<YCbCrMatrix> yCbCrMatrix;
};

enum class LockFlags : uint64_t { none = 0, readOnly = 1 };

class PixelBufferPool;

class PixelBuffer {
 public:
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  uint32_t pixelFormatType() const { return kPixelFormatType_32BGRA; }
  size_t bytesPerRow() const { return bytesPerRow_; }

  // The memory is reachable only between a lock and its unlock; baseAddress() is null
  // otherwise. Locks nest. Returns success, or invalidArgument for an unlock without a lock.
  Return lockBaseAddress(LockFlags flags);
  Return unlockBaseAddress(LockFlags flags);
  void* baseAddress() const;

  // Setting a tag in one mode removes it from the other.
  void setAttachment(ColorPrimaries value, AttachmentMode mode);
  void setAttachment(TransferFunction value, AttachmentMode mode);
  void setAttachment(YCbCrMatrix value, AttachmentMode mode);
  Attachments attachments(AttachmentMode mode) const;

 private:
  friend class PixelBufferPool;
  struct Recycler;
  PixelBuffer(int64_t width, int64_t height, size_t bytesPerRow, void* memory,
              std::shared_ptr<Recycler> home);

  int64_t width_;
  int64_t height_;
  size_t bytesPerRow_;
  void* memory_;
  std::shared_ptr<Recycler> home_;
  int lockCount_ = 0;
  Attachments propagated_;
  Attachments notPropagated_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one size and format, and takes their memory back when a buffer's last
// reference is dropped, from any thread.
class PixelBufferPool {
 public:
  // Null when the attributes name another pixel format or a size that is not positive or
  // whose bytes do not fit in memory sizes.
  static std::shared_ptr<PixelBufferPool> create(const PixelBufferAttributes& attributes);

  // success with `out` set, or allocationFailed with `out` reset.
  Return createPixelBuffer(PixelBufferRef& out);

  const PixelBufferAttributes& attributes() const { return attributes_; }
  size_t bytesPerRow() const { return bytesPerRow_; }

 private:
  PixelBufferPool(const PixelBufferAttributes& attributes, size_t bytesPerRow);

  PixelBufferAttributes attributes_;
  size_t bytesPerRow_;
  std::shared_ptr<PixelBuffer::Recycler> recycler_;
};

}  // namespace platform::video
