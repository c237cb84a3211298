#pragma once
// Walking the chunks of a PNG file held in memory (PNG, Third Edition, 5.3: length, type, data,
// CRC). Internal to platform/graphics.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::graphics::png {

inline constexpr uint32_t chunkType(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

inline constexpr uint32_t kIHDR = chunkType("IHDR"), kPLTE = chunkType("PLTE"),
                          kIDAT = chunkType("IDAT"), kIEND = chunkType("IEND"),
                          kTRNS = chunkType("tRNS"), kICCP = chunkType("iCCP"),
                          kSRGB = chunkType("sRGB"), kGAMA = chunkType("gAMA"),
                          kCHRM = chunkType("cHRM"), kCICP = chunkType("cICP");

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct Chunk {
  uint32_t type = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;  // `length` bytes, followed by the 4-byte CRC

  // Bit 5 of the first type byte clear: a decoder must understand the chunk to show the image.
  bool critical() const { return (type & 0x20000000u) == 0; }
  // Every type byte an ASCII letter, as the PNG format requires of chunk types.
  bool validType() const;
  // The stored CRC matches the one computed over type and data.
  bool crcMatches() const;
  // The same, copying the data to `to` on the way, so that it is read from memory once.
  bool copyCrcMatches(uint8_t* to) const;
};

// Steps through the chunks after the signature. Each chunk handed out lies whole inside the
// data, CRC included; the walk stops at the first one that does not, or after IEND.
class ChunkWalker {
 public:
  ChunkWalker(const uint8_t* data, size_t size) : data_(data), size_(size), at_(8) {}
  // False at the end: past IEND, at the end of the data, or at a chunk that does not fit.
  bool next(Chunk& chunk);
  // True once IEND has been handed out.
  bool reachedEnd() const { return ended_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_;
  bool ended_ = false;
};

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  uint8_t compression = 0;
  uint8_t filter = 0;
  uint8_t interlace = 0;
};

inline Header readHeader(const Chunk& ihdr) {
  const uint8_t* p = ihdr.data;
  return {be32(p), be32(p + 4), p[8], p[9], p[10], p[11], p[12]};
}

// The IDAT chunks' data as one zlib stream: the only chunk's data in place, or all of them
// joined into one buffer: libdeflate inflates only whole buffers.
class IdatStream {
 public:
  // No data where there is no room for the joined stream.
  explicit IdatStream(std::vector<Chunk> chunks);

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

  // Joins the stream's bytes, checking each chunk's CRC on the way; false at a bad one. Before
  // it, data() holds garbage.
  bool join();

 private:
  std::vector<Chunk> chunks_;
  size_t length_ = 0;
  std::unique_ptr<uint8_t[]> copy_;
  const uint8_t* data_ = nullptr;
};

}  // namespace platform::graphics::png
