/*
 * Walks a PNG's chunks in memory, then checks and joins its IDAT data. Chunks point into the
 * file's own bytes, so those must outlive every Chunk, and an IdatStream made from a single one.
 */
#include "platform/graphics/png_chunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace platform::graphics::png {

bool Chunk::validType() const {
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t c = uint8_t(type >> shift);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool Chunk::crcMatches() const {
  // The CRC covers the type bytes, which sit just before the data.
  return libdeflate_crc32(0, data - 4, size_t(length) + 4) == be32(data + length);
}

bool Chunk::copyCrcMatches(uint8_t* to) const {
  // A step at a time, each checked while it is still in the cache.
  constexpr size_t kStep = 16384;
  uint32_t crc = libdeflate_crc32(0, data - 4, 4);
  for (size_t at = 0; at < length; at += kStep) {
    const size_t n = std::min(kStep, length - at);
    std::memcpy(to + at, data + at, n);
    crc = libdeflate_crc32(crc, to + at, n);
  }
  return crc == be32(data + length);
}

bool ChunkWalker::next(Chunk& chunk) {
  // at_ starts at 8, so data shorter than that must be caught before size_ - at_ wraps; 12 is the
  // length, type and CRC fields together.
  if (ended_ || at_ > size_ || size_ - at_ < 12) return false;
  uint32_t length = be32(data_ + at_);
  if (size_t(length) > size_ - at_ - 12) return false;
  chunk.length = length;
  chunk.type = be32(data_ + at_ + 4);
  chunk.data = data_ + at_ + 8;
  // An IHDR, with 13 bytes of data, takes at_ from 8 to 33.
  at_ += size_t(length) + 12;
  ended_ = chunk.type == kIEND;
  return true;
}

IdatStream::IdatStream(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {
  for (const Chunk& chunk : chunks_) length_ += chunk.length;
  if (chunks_.size() == 1) {
    data_ = chunks_[0].data;
  } else {
    copy_.reset(new (std::nothrow) uint8_t[length_]);
    data_ = copy_.get();
  }
}

bool IdatStream::join() {
  size_t at = 0;
  for (const Chunk& chunk : chunks_) {
    // copy_ is null for a lone chunk, but also after a failed allocation, when this checks the
    // CRCs and joins nothing; callers test data() first.
    if (!(copy_ ? chunk.copyCrcMatches(copy_.get() + at) : chunk.crcMatches())) return false;
    at += chunk.length;
  }
  return true;
}

}  // namespace platform::graphics::png
