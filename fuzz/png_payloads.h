#pragma once
// The compressed payloads of a PNG file, for mutating what lies inside them: the image data (the
// zlib stream of all IDAT chunks joined), and the zlib stream of each iCCP, zTXt and compressed
// iTXt chunk. A payload comes out inflated and goes back deflated anew, with the chunk CRCs
// recomputed, so that a mutation of the inflated bytes reaches the profile parser, the text
// reader and the unfilter instead of stopping at a CRC, an Adler-32 or a Huffman code.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/png_variants.h"

namespace fuzz {

// A whole chunk of the file: its offset, the length of its data and its type.
struct ChunkAt {
  size_t at;
  uint32_t length;
  char type[4];
  const uint8_t* data(const std::vector<uint8_t>& file) const { return &file[at + 8]; }
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The chunks after the 8-byte signature, up to the first one that does not fit in the file.
inline std::vector<ChunkAt> chunksOf(const std::vector<uint8_t>& file) {
  std::vector<ChunkAt> chunks;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = be32(&file[at]);
    if (length > file.size() - at - 12) break;
    ChunkAt chunk{at, length, {}};
    std::memcpy(chunk.type, &file[at + 4], 4);
    chunks.push_back(chunk);
    at += size_t(length) + 12;
  }
  return chunks;
}

// One payload: the chunks that carry it (every IDAT, or one text or profile chunk) and how many
// bytes of that chunk's data precede the zlib stream (its keyword, flags and method).
struct Payload {
  std::vector<size_t> chunks;  // indices into chunksOf()
  size_t prefix = 0;
  bool image = false;  // the IDAT chunks, which alone may be cut into any number
};

// Bytes up to and including the NUL that ends a field starting at `from`, or 0 without one.
inline size_t pastNul(const uint8_t* data, size_t length, size_t from) {
  const void* nul = from < length ? std::memchr(data + from, 0, length - from) : nullptr;
  return nul ? size_t(static_cast<const uint8_t*>(nul) - data) + 1 : 0;
}

inline std::vector<Payload> payloadsOf(const std::vector<uint8_t>& file,
                                       const std::vector<ChunkAt>& chunks) {
  std::vector<Payload> found;
  Payload image{{}, 0, true};
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkAt& c = chunks[i];
    const uint8_t* data = c.data(file);
    if (c.is("IDAT")) {
      image.chunks.push_back(i);
    } else if (c.is("iCCP") || c.is("zTXt")) {
      // Name or keyword, NUL, compression method (PNG, sections 11.3.3.3 and 11.3.4.4).
      const size_t name = pastNul(data, c.length, 0);
      if (name && name < c.length) found.push_back({{i}, name + 1, false});
    } else if (c.is("iTXt")) {
      // Keyword, NUL, compression flag, method, language tag, NUL, translated keyword, NUL
      // (section 11.3.4.5); the text is a zlib stream when the flag is 1.
      const size_t keyword = pastNul(data, c.length, 0);
      if (!keyword || keyword + 2 > c.length || data[keyword] != 1) continue;
      const size_t language = pastNul(data, c.length, keyword + 2);
      const size_t translated = language ? pastNul(data, c.length, language) : 0;
      if (translated) found.push_back({{i}, translated, false});
    }
  }
  if (!image.chunks.empty()) found.insert(found.begin(), image);
  return found;
}

// The payload's zlib stream, the pieces of every chunk joined.
inline std::vector<uint8_t> streamOf(const std::vector<uint8_t>& file,
                                     const std::vector<ChunkAt>& chunks, const Payload& payload) {
  std::vector<uint8_t> stream;
  for (size_t i : payload.chunks) {
    const uint8_t* data = chunks[i].data(file);
    stream.insert(stream.end(), data + payload.prefix, data + chunks[i].length);
  }
  return stream;
}

// What inflates from `stream`, up to `limit` bytes. A stream that is damaged or cut short gives
// what came out before the damage, so that a broken payload is mutated from where it broke.
inline std::vector<uint8_t> inflated(const std::vector<uint8_t>& stream, size_t limit) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int status = Z_OK;
  while (status == Z_OK && out.size() < limit) {
    const size_t had = out.size();
    out.resize(std::min(limit, std::max<size_t>(had * 2, 1 << 12)));
    z.next_out = out.data() + had;
    z.avail_out = uInt(out.size() - had);
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// How a payload is deflated again: zlib's level, window bits (9 to 15) and strategy, so that
// the decoders meet stored, fixed and dynamic blocks, small windows and run-length matches.
struct Deflation {
  int level = Z_DEFAULT_COMPRESSION;
  int windowBits = 15;
  int strategy = Z_DEFAULT_STRATEGY;
};

inline std::vector<uint8_t> deflated(const std::vector<uint8_t>& bytes, const Deflation& how) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (deflateInit2(&z, how.level, Z_DEFLATED, how.windowBits, 8, how.strategy) != Z_OK) return out;
  out.resize(deflateBound(&z, uLong(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(status == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

inline void appendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* head,
                        size_t headSize, const uint8_t* body, size_t bodySize) {
  const size_t at = out.size();
  const uint32_t length = uint32_t(headSize + bodySize);
  out.insert(out.end(),
             {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), head, head + headSize);
  out.insert(out.end(), body, body + bodySize);
  const uint32_t crc = uint32_t(crc32(0, &out[at + 4], uInt(length + 4)));
  out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// The file with `payload` carrying `stream` instead, cut into `pieces` chunks (at least one) of
// as near equal sizes as may be: each in the place of the payload's chunk of the same rank
// while there are as many pieces as chunks, else all in the place of its first chunk. Every
// other byte, wrong CRCs and what follows the last whole chunk included, stays as it was.
inline std::vector<uint8_t> withStream(const std::vector<uint8_t>& file,
                                       const std::vector<ChunkAt>& chunks, const Payload& payload,
                                       const std::vector<uint8_t>& stream, size_t pieces) {
  pieces = std::max<size_t>(pieces, 1);
  const bool inPlace = pieces == payload.chunks.size();
  std::vector<uint8_t> out(file.begin(), file.begin() + std::min<size_t>(8, file.size()));
  auto piece = [&](size_t rank) {
    const ChunkAt& c = chunks[payload.chunks[inPlace ? rank : 0]];
    const size_t from = stream.size() * rank / pieces, to = stream.size() * (rank + 1) / pieces;
    appendChunk(out, c.type, c.data(file), payload.prefix, stream.data() + from, to - from);
  };
  size_t end = 8;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkAt& c = chunks[i];
    end = c.at + c.length + 12;
    const auto rank = std::find(payload.chunks.begin(), payload.chunks.end(), i) -
                      payload.chunks.begin();
    if (rank == std::ptrdiff_t(payload.chunks.size())) {
      out.insert(out.end(), file.begin() + c.at, file.begin() + end);
    } else if (inPlace) {
      piece(size_t(rank));
    } else if (rank == 0) {
      for (size_t r = 0; r < pieces; ++r) piece(r);
    }
  }
  out.insert(out.end(), file.begin() + std::min(end, file.size()), file.end());
  return out;
}

}  // namespace fuzz
