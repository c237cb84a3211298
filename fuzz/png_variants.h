#pragma once
// Inputs of the PNG fuzz targets. Most mutations of a file break a chunk's CRC, which both
// decoders check before anything else; each input is therefore also tried with every CRC made
// to match, so that mutations reach the header values, the zlib stream and the filters.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <libdeflate.h>

namespace fuzz {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The bytes as given and, when any CRC was wrong, a copy with the CRC of every whole chunk
// after the 8-byte signature recomputed over its type and data (PNG, section 5.3).
inline std::vector<std::vector<uint8_t>> withMatchingCrcs(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> variants{{data, data + size}};
  std::vector<uint8_t> fixed = variants[0];
  for (size_t at = 8; at + 12 <= fixed.size();) {
    size_t length = be32(&fixed[at]);
    if (length > fixed.size() - at - 12) break;
    uint32_t crc = libdeflate_crc32(0, &fixed[at + 4], length + 4);
    uint8_t* stored = &fixed[at + 8 + length];
    stored[0] = uint8_t(crc >> 24), stored[1] = uint8_t(crc >> 16);
    stored[2] = uint8_t(crc >> 8), stored[3] = uint8_t(crc);
    at += length + 12;
  }
  if (fixed != variants[0]) variants.push_back(std::move(fixed));
  return variants;
}

}  // namespace fuzz
