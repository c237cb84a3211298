#pragma once
// Writing PNG files for tests, chunk by chunk, so that any layout (filters, IDAT splits, extra
// or broken chunks) can be made on purpose.

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct PngRecipe {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t bitDepth = 8;
  uint8_t colourType = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  // Rows top to bottom, packed as PNG stores them (16-bit samples big-endian), no filter byte.
  std::vector<uint8_t> samples;
  // Filter type of every row (0 to 4), or -1 to cycle through 0..4 from row to row. A type
  // above 4, which no decoder may accept, is written as given in front of unfiltered rows.
  int filter = -1;
  // Or, where not empty, the filter type of each row, as above.
  std::vector<int> rowFilters;
  int level = 6;        // zlib level, 0 to 12
  size_t idatSize = 0;  // split the zlib stream into IDAT chunks of this size; 0: one chunk
  std::string before;   // chunks placed between IHDR and IDAT (see chunk())
  std::string after;    // chunks placed between the last IDAT and IEND
};

// One chunk: length, type, data, CRC.
std::string chunk(const std::string& type, const std::string& data);

// Bytes of a big-endian 32-bit value.
std::string be32(uint32_t value);

// The whole file.
std::string makePng(const PngRecipe& recipe);

// The bytes of a row of `recipe`, filter byte excluded.
size_t rowBytes(const PngRecipe& recipe);

// A 1024x1400 RGB file (4.3 MB of rows, every row unfiltered) whose zlib stream holds, where its
// rows reach `badBlockAt` bytes, a dynamic block with an incomplete literal/length code: 286
// codes of 9 bits, which RFC 1951 does not allow (a complete code of that length has 512). The
// rest is zlib's own output and the Adler-32 is right, so only the incomplete code makes the
// file unreadable.
std::string incompleteLiteralCodePng(size_t badBlockAt);

}  // namespace test
