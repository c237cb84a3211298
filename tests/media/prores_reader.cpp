/*
 * Reads a ProRes frame from front to back into plain structs, checking each size against the bytes
 * that are there before relying on it. The frame header gives the place of the picture header,
 * which gives the place of the slice index, whose entries give the place of each slice. The slice
 * layout itself is not stored but worked out from the picture's size. The first fault found is put
 * in Frame::error and ends the reading, so what was read before it stays available. Alpha is
 * decoded to samples, while of the colour planes only the sizes are kept.
 */
#include "tests/media/prores_reader.h"

#include <algorithm>

namespace prores {

namespace {

// Most significant bit first, as RDD 36 writes every field; reading past the end gives zeros
// and marks the reader overrun.
class Bits {
 public:
  Bits(const uint8_t* data, size_t bytes) : data_(data), end_(bytes * 8) {}
  uint32_t read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t bit = 0;
      // Bit 10, for example, is in byte 1, shifted down by 5.
      if (position_ < end_) bit = data_[position_ / 8] >> (7 - position_ % 8) & 1;
      else overrun_ = true;
      ++position_;
      value = value << 1 | bit;
    }
    return value;
  }
  size_t position() const { return position_; }
  size_t end() const { return end_; }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* data_;
  size_t end_, position_ = 0;
  bool overrun_ = false;
};

FrameHeader readFrameHeader(Bits& bits) {
  FrameHeader h;
  h.frameSize = bits.read(32);
  h.identifierIsIcpf = bits.read(32) == 0x69637066;  // 'icpf'
  h.headerSize = bits.read(16);
  h.reservedBeforeVersion = bits.read(8);
  h.bitstreamVersion = bits.read(8);
  for (int i = 0; i < 4; ++i) h.encoderIdentifier += char(bits.read(8));
  h.width = bits.read(16);
  h.height = bits.read(16);
  h.chromaFormat = bits.read(2);
  h.reservedAfterChroma = bits.read(2);
  h.interlaceMode = bits.read(2);
  h.reservedAfterInterlace = bits.read(2);
  h.aspectRatio = bits.read(4);
  h.frameRateCode = bits.read(4);
  h.colorPrimaries = bits.read(8);
  h.transferCharacteristic = bits.read(8);
  h.matrixCoefficients = bits.read(8);
  h.reservedBeforeAlpha = bits.read(4);
  h.alphaChannelType = bits.read(4);
  h.reservedBeforeMatrices = bits.read(14);
  h.loadLumaMatrix = bits.read(1);
  h.loadChromaMatrix = bits.read(1);
  return h;
}

PictureHeader readPictureHeader(Bits& bits) {
  PictureHeader p;
  p.headerSize = bits.read(5);
  p.reservedAfterSize = bits.read(3);
  p.pictureSize = bits.read(32);
  p.deprecatedNumberOfSlices = bits.read(16);
  p.reservedBeforeLog2 = bits.read(2);
  p.log2SliceMacroblocks = bits.read(2);
  p.reservedAfterLog2 = bits.read(4);
  return p;
}

// Whether what is left holds no run code but only the zero bits that pad the last byte: "no
// repeat" is a 1, and every code that starts with a 0 takes 5 or 16 bits.
bool onlyPadding(Bits bits) {
  // `bits` is a copy, so looking ahead does not move the caller's position. Sixteen zero bits
  // would already be a complete run code (0, 0000 and eleven zeros), hence the limit of 15.
  size_t left = bits.end() - bits.position();
  return left < 16 && bits.read(int(left)) == 0;
}

// Scanned alpha: from the all-ones value, each difference code changes the value and gives one
// sample, and its run code repeats the value 0 to 2047 more times.
std::string readAlpha(Bits& bits, int alphaBits, Slice& slice) {
  const uint32_t count = slice.macroblocks * 256, mask = (1u << alphaBits) - 1;
  const int stepBits = alphaBits == 16 ? 7 : 4;
  uint32_t value = mask;
  while (slice.alpha.size() < count) {
    uint32_t difference;
    if (bits.read(1)) {
      difference = bits.read(alphaBits);
    } else {
      // The lowest bit is the sign and the rest is the magnitude less one: code 5 is -3, code 4 is
      // +3. Seven bits reach 64 either way, four bits reach 8.
      uint32_t code = bits.read(stepBits);
      uint32_t magnitude = (code >> 1) + 1;
      difference = code & 1 ? -magnitude : magnitude;
    }
    // Unsigned wrapping and the mask make this arithmetic modulo the alpha range: at 16 bits,
    // 65535 + 1 gives 0.
    value = (value + difference) & mask;
    slice.alpha.push_back(value);
    // Only after the slice's last sample may the run code be missing.
    if (slice.alpha.size() == count && onlyPadding(bits)) {
      slice.endsWithRunCode = false;
      break;
    }
    uint32_t run = 0;
    if (!bits.read(1)) {
      run = bits.read(4);
      // Four zero bits mean that the run is too long for them and follows in 11 bits.
      if (run == 0) run = bits.read(11);
    }
    slice.endsWithRunCode = true;
    if (slice.alpha.size() + run > count) return "a run past the slice's samples";
    slice.alpha.insert(slice.alpha.end(), run, value);
  }
  // Zeros read past the end still give one sample a turn, so the loop ends on cut-off data too and
  // one check here is enough. It has to come before the subtraction below, which would wrap.
  if (bits.overrun()) return "alpha codes past the slice";
  slice.paddingBits = uint32_t(bits.end() - bits.position());
  for (uint32_t i = 0; i < slice.paddingBits; ++i) slice.paddingIsZero &= bits.read(1) == 0;
  return {};
}

}  // namespace

Frame read(const uint8_t* data, size_t size) {
  Frame frame;
  Bits bits(data, size);
  frame.header = readFrameHeader(bits);
  const FrameHeader& h = frame.header;
  if (bits.overrun() || !h.identifierIsIcpf) return frame.error = "no frame header", frame;
  if (h.interlaceMode != 0) return frame.error = "not progressive", frame;
  if (h.frameSize != size) return frame.error = "frame_size is not the frame's size", frame;
  // Must hold before the subtraction below. The 8 bytes are frame_size and the identifier, which
  // the header's own size leaves out.
  if (size < 8 + h.headerSize) return frame.error = "frame header past the frame", frame;
  const size_t pictureOffset = 8 + h.headerSize;
  Bits pictureBits(data + pictureOffset, size - pictureOffset);
  frame.picture = readPictureHeader(pictureBits);
  PictureHeader& p = frame.picture;
  p.offset = uint32_t(pictureOffset);
  if (pictureBits.overrun()) return frame.error = "no picture header", frame;
  if (pictureOffset + p.pictureSize != size)
    return frame.error = "picture_size does not end the frame", frame;

  const uint32_t columns = (h.width + 15) / 16, rows = (h.height + 15) / 16;
  size_t index = pictureOffset + p.headerSize;
  for (uint32_t y = 0; y < rows; ++y) {
    // Slices keep the full width while it fits, then halve to fill the row: 15 columns at width 8
    // give slices of 8, 4, 2 and 1.
    for (uint32_t x = 0, width = 1u << p.log2SliceMacroblocks; x < columns; x += width) {
      while (x + width > columns) width /= 2;
      Slice s;
      s.macroblockX = x;
      s.macroblockY = y;
      s.macroblocks = width;
      frame.slices.push_back(s);
    }
  }
  size_t offset = index + 2 * frame.slices.size();
  if (offset > size) return frame.error = "slice index past the frame", frame;
  for (size_t k = 0; k < frame.slices.size(); ++k) {
    Slice& s = frame.slices[k];
    s.offset = uint32_t(offset);
    s.size = uint32_t(data[index + 2 * k]) << 8 | data[index + 2 * k + 1];
    if (offset + s.size > size) return frame.error = "slice past the frame", frame;
    Bits header(data + offset, s.size);
    s.headerSize = header.read(5);
    s.reservedAfterSize = header.read(3);
    s.quantizationIndex = header.read(8);
    s.ySize = header.read(16);
    s.cbSize = header.read(16);
    if (h.alphaChannelType != 0) s.crSize = header.read(16);
    size_t coded = size_t{s.headerSize} + s.ySize + s.cbSize + s.crSize;
    // Keeps the subtractions below from wrapping.
    if (header.overrun() || coded > s.size)
      return frame.error = "slice header past the slice", frame;
    // Without alpha the slice header has no Cr size, so Cr is whatever is left and alpha is empty.
    // With alpha, a slice of 100 bytes with 8 of header, 50 of Y, 20 of Cb and 12 of Cr leaves 10
    // for alpha.
    if (h.alphaChannelType == 0) s.crSize = s.size - uint32_t(coded);
    s.alphaSize = s.size - uint32_t(coded) - (h.alphaChannelType == 0 ? s.crSize : 0);
    if (h.alphaChannelType != 0) {
      Bits alpha(data + offset + coded, s.alphaSize);
      std::string error = readAlpha(alpha, h.alphaChannelType == 1 ? 8 : 16, s);
      if (!error.empty()) return frame.error = error, frame;
    }
    offset += s.size;
  }
  if (offset != size) return frame.error = "slices do not fill the picture", frame;
  return frame;
}

}  // namespace prores
