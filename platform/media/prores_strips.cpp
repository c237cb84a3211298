#include "platform/media/prores_strips.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/media/prores_layout.h"

namespace platform::media {

namespace {

constexpr int kMaxStripMacroblockRows = 16;

// Byte offsets from the start of a frame (RDD 36 frame, frame header and picture header
// syntax): frame_size and 'icpf' first, then the frame header of at least 20 bytes, then the
// picture header of at least 8.
constexpr size_t kFrameHeader = 8, kFixedHeaderSize = 20, kPictureHeaderSize = 8;
constexpr size_t kWidth = 16, kHeight = 18, kFormatFlags = 20;
// In the picture header: picture_size, then deprecated_number_of_slices.
constexpr size_t kPictureSize = 1, kSliceCount = 5;

// One strip's frame, as far as the stitch reads it.
struct Strip {
  const uint8_t* frame;
  size_t picture;  // the picture header's offset
  size_t headers;  // frame_size, the frame header and the picture header
  const uint8_t* index;
  const uint8_t* data;  // the slices, right after the index
  uint32_t width, height, log2SliceMacroblocks, slices;
  uint32_t kept = 0;     // slices of the picture's macroblock rows
  size_t keptBytes = 0;  // their data
};

std::optional<Strip> readStrip(std::span<const uint8_t> bytes) {
  const uint8_t* frame = bytes.data();
  size_t size = bytes.size();
  if (size < kFrameHeader + kFixedHeaderSize || be32(frame) != size ||
      std::memcmp(frame + 4, "icpf", 4) != 0)
    return std::nullopt;
  size_t headerSize = be16(frame + kFrameHeader);
  if (headerSize < kFixedHeaderSize || size - kFrameHeader < headerSize + kPictureHeaderSize)
    return std::nullopt;
  if ((frame[kFormatFlags] >> 2 & 3) != 0) return std::nullopt;  // interlaced: two pictures
  const uint8_t* picture = frame + kFrameHeader + headerSize;
  size_t pictureSize = size - kFrameHeader - headerSize, pictureHeaderSize = picture[0] >> 3;
  if (pictureHeaderSize < kPictureHeaderSize || pictureHeaderSize > pictureSize ||
      be32(picture + kPictureSize) != pictureSize)
    return std::nullopt;

  Strip strip;
  strip.frame = frame;
  strip.picture = kFrameHeader + headerSize;
  strip.headers = strip.picture + pictureHeaderSize;
  strip.width = be16(frame + kWidth);
  strip.height = be16(frame + kHeight);
  strip.log2SliceMacroblocks = picture[7] >> 4 & 3;
  strip.slices = (strip.height + 15) / 16 * slicesPerRow(strip.width, strip.log2SliceMacroblocks);
  if ((pictureSize - pictureHeaderSize) / 2 < strip.slices) return std::nullopt;
  strip.index = picture + pictureHeaderSize;
  strip.data = strip.index + 2 * size_t{strip.slices};
  size_t data = 0;
  for (uint32_t k = 0; k < strip.slices; ++k) data += be16(strip.index + 2 * k);
  if (data != size_t(frame + size - strip.data)) return std::nullopt;
  return strip;
}

}  // namespace

Strips proResStrips(int height) {
  int macroblockRows = (height + 15) / 16;
  if (macroblockRows <= kMaxStripMacroblockRows) return {1, height};
  int count = (macroblockRows + kMaxStripMacroblockRows - 1) / kMaxStripMacroblockRows;
  return {count, (macroblockRows + count - 1) / count * 16};
}

std::optional<size_t> stitchStrips(std::span<const std::span<const uint8_t>> strips,
                                   uint32_t height, uint8_t* frame, size_t capacity) {
  std::vector<Strip> read;
  read.reserve(strips.size());
  for (std::span<const uint8_t> bytes : strips) {
    std::optional<Strip> strip = readStrip(bytes);
    if (!strip) return std::nullopt;
    read.push_back(*strip);
  }
  if (read.empty()) return std::nullopt;
  const Strip& first = read.front();
  for (const Strip& strip : read)
    if (strip.width != first.width || strip.height != first.height ||
        strip.log2SliceMacroblocks != first.log2SliceMacroblocks)
      return std::nullopt;
  uint32_t stripRows = first.height / 16, rows = (height + 15) / 16;
  if (height > 0xffff || first.height % 16 != 0 || stripRows == 0 ||
      (rows + stripRows - 1) / stripRows != read.size())
    return std::nullopt;

  // Strip i holds the picture's macroblock rows from i × stripRows, the last one fewer.
  uint32_t perRow = slicesPerRow(first.width, first.log2SliceMacroblocks), slices = 0;
  size_t data = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    Strip& strip = read[i];
    strip.kept = std::min(stripRows, rows - uint32_t(i) * stripRows) * perRow;
    for (uint32_t k = 0; k < strip.kept; ++k) strip.keptBytes += be16(strip.index + 2 * k);
    slices += strip.kept;
    data += strip.keptBytes;
  }
  size_t size = first.headers + 2 * size_t{slices} + data;
  if (size > capacity || size > UINT32_MAX) return std::nullopt;

  std::memcpy(frame, first.frame, first.headers);
  putBe32(frame, uint32_t(size));
  putBe16(frame + kHeight, height);
  putBe32(frame + first.picture + kPictureSize, uint32_t(size - first.picture));
  putBe16(frame + first.picture + kSliceCount, slices);  // its low 16 bits, as the encoder's
  uint8_t* index = frame + first.headers;
  uint8_t* out = index + 2 * size_t{slices};
  for (const Strip& strip : read) {
    std::memcpy(index, strip.index, 2 * size_t{strip.kept});
    index += 2 * size_t{strip.kept};
    std::memcpy(out, strip.data, strip.keptBytes);
    out += strip.keptBytes;
  }
  return size;
}

}  // namespace platform::media
