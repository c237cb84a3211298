#include "platform/media/prores_frame_header.h"

namespace platform::media {

namespace {

// Byte offsets from the start of a frame (RDD 36 frame and frame header syntax): the 4-byte
// frame_size and the 'icpf' frame_identifier come first, then the frame header.
constexpr size_t kIdentifier = 4;
constexpr size_t kHeaderSize = 8;    // frame_header_size, 16 bits, counted from here
constexpr size_t kVersion = 10;      // reserved (8 bits), then bitstream_version (8 bits)
constexpr size_t kFormatFlags = 20;  // chroma_format (2 bits), reserved, interlace_mode, ...
constexpr size_t kColourPrimaries = 22;
constexpr size_t kTransfer = 23;
constexpr size_t kMatrix = 24;
constexpr size_t kAlphaType = 25;       // reserved (4 bits), then alpha_channel_type (4 bits)
constexpr size_t kFixedHeaderEnd = 28;  // through the quantization-matrix flags

constexpr uint8_t kChroma422 = 2;

}  // namespace

bool conformFrameHeader(uint8_t* frame, size_t size, ColourCodes colour) {
  if (size < kFixedHeaderEnd) return false;
  if (frame[kIdentifier] != 'i' || frame[kIdentifier + 1] != 'c' || frame[kIdentifier + 2] != 'p' ||
      frame[kIdentifier + 3] != 'f')
    return false;
  size_t headerSize = size_t{frame[kHeaderSize]} << 8 | frame[kHeaderSize + 1];
  if (headerSize < kFixedHeaderEnd - kHeaderSize || kHeaderSize + headerSize > size) return false;

  // RDD 36 frame header semantics, alpha_channel_type: 0 none, 1 8-bit, 2 16-bit; the four bits
  // above it are reserved and zero. prores_ks sets one of them (0x42 for 16-bit alpha), and
  // decoders that check reserved bits then drop the alpha channel.
  uint8_t alphaType = frame[kAlphaType] & 0x0f;
  frame[kAlphaType] = alphaType;

  // RDD 36 frame header semantics, bitstream_version: version 0 allows only chroma_format 2
  // (4:2:2) with alpha_channel_type 0; anything else must say version 1. The byte before it
  // is reserved and zero.
  uint8_t chromaFormat = frame[kFormatFlags] >> 6;
  frame[kVersion] = 0;
  frame[kVersion + 1] = chromaFormat == kChroma422 && alphaType == 0 ? 0 : 1;

  // RDD 36 frame header semantics, color_primaries, transfer_characteristic and
  // matrix_coefficients: the codes of the picture's colour. Written here from the writer's own
  // tags, so that the header says BT.709 whatever the encoder copied from the frame it was given.
  frame[kColourPrimaries] = colour.primaries;
  frame[kTransfer] = colour.transfer;
  frame[kMatrix] = colour.matrix;
  return true;
}

}  // namespace platform::media
