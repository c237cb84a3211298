#pragma once
// A plain reader of one progressive ProRes frame, field by field as SMPTE RDD 36 lays it out:
// frame header, picture header, slice index, slice headers and the alpha codes. Written for
// tests, for clarity over speed, and on its own: it shares nothing with the writer's code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prores {

struct FrameHeader {
  uint32_t frameSize = 0;
  bool identifierIsIcpf = false;
  uint32_t headerSize = 0;
  uint32_t reservedBeforeVersion = 0;
  uint32_t bitstreamVersion = 0;
  std::string encoderIdentifier;
  uint32_t width = 0, height = 0;
  uint32_t chromaFormat = 0, reservedAfterChroma = 0, interlaceMode = 0, reservedAfterInterlace = 0;
  uint32_t aspectRatio = 0, frameRateCode = 0;
  uint32_t colorPrimaries = 0, transferCharacteristic = 0, matrixCoefficients = 0;
  uint32_t reservedBeforeAlpha = 0, alphaChannelType = 0;
  uint32_t reservedBeforeMatrices = 0;
  bool loadLumaMatrix = false, loadChromaMatrix = false;
};

struct PictureHeader {
  uint32_t offset = 0;  // from the start of the frame
  uint32_t headerSize = 0, reservedAfterSize = 0;
  uint32_t pictureSize = 0;
  uint32_t deprecatedNumberOfSlices = 0;
  uint32_t reservedBeforeLog2 = 0, log2SliceMacroblocks = 0, reservedAfterLog2 = 0;
};

struct Slice {
  uint32_t offset = 0, size = 0;  // from the start of the frame; size from the slice index
  uint32_t macroblockX = 0, macroblockY = 0, macroblocks = 0;
  uint32_t headerSize = 0, reservedAfterSize = 0, quantizationIndex = 0;
  uint32_t ySize = 0, cbSize = 0, crSize = 0, alphaSize = 0;
  // The alpha samples in raster order, 16 rows of 16 × macroblocks, at the coded precision.
  std::vector<uint32_t> alpha;
  bool endsWithRunCode = false;  // every difference code, the last included, has its run code
  uint32_t paddingBits = 0;      // bits of the alpha data after its last code
  bool paddingIsZero = true;
};

struct Frame {
  std::string error;  // empty when the frame reads through to its end
  FrameHeader header;
  PictureHeader picture;
  std::vector<Slice> slices;
};

Frame read(const uint8_t* data, size_t size);

}  // namespace prores
