#include "platform/graphics/png_decode.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/color_space_impl.h"
#include "platform/graphics/image_impl.h"
#include "platform/graphics/png_chunks.h"
#include "platform/graphics/png_inflate.h"

namespace platform::graphics::png {

// Defined in png_libpng.cpp: the libpng decoder's pixels, always 4 channels; `grey` tells
// whether the file's colour type is a grey one.
bool decodePixelsWithLibpng(const uint8_t* data, size_t size, Image::Impl& pixels, bool& grey);

namespace {

// The checks libpng makes of the chunk layout for these files, so that what the fast path
// accepts libpng accepts too. Anything outside the plain layout is left to libpng, which knows
// its own rules; only a bad CRC in a critical chunk, or too many pixels, is refused here.
FastOutcome gatherIdat(const uint8_t* data, size_t size, Header& header, std::vector<Chunk>& idat) {
  ChunkWalker walk(data, size);
  Chunk chunk;
  if (!walk.next(chunk) || chunk.type != kIHDR || chunk.length != 13) return FastOutcome::notHandled;
  if (!chunk.crcMatches()) return FastOutcome::refused;
  header = readHeader(chunk);
  if (header.bitDepth != 8 || (header.colourType != 2 && header.colourType != 6) ||
      header.compression != 0 || header.filter != 0 || header.interlace != 0 ||
      header.width == 0 || header.height == 0 || header.width > 0x7fffffffu ||
      header.height > 0x7fffffffu)
    return FastOutcome::notHandled;
  if (uint64_t(header.width) * header.height > kMaxPixels) return FastOutcome::refused;

  // The IDAT chunks' CRCs are checked as they are joined, once the layout is known to be plain.
  enum { before, inside, after } state = before;
  while (walk.next(chunk)) {
    if (chunk.length > 0x7fffffffu || !chunk.validType()) return FastOutcome::notHandled;
    switch (chunk.type) {
      case kIDAT:
        if (state == after) return FastOutcome::notHandled;
        state = inside;
        idat.push_back(chunk);
        break;
      case kIEND:
        if (state == before || chunk.length != 0) return FastOutcome::notHandled;
        if (!chunk.crcMatches()) return FastOutcome::refused;
        break;
      case kIHDR:
      case kPLTE:
      case kTRNS:
        return FastOutcome::notHandled;
      default:
        if (chunk.critical()) return FastOutcome::notHandled;
        if (state == inside) state = after;
        break;
    }
  }
  return walk.reachedEnd() ? FastOutcome::decoded : FastOutcome::notHandled;
}

FastOutcome decodePixelsFast(const uint8_t* data, size_t size, Image::Impl& out) {
  Header header;
  std::vector<Chunk> chunks;
  FastOutcome layout = gatherIdat(data, size, header, chunks);
  if (layout != FastOutcome::decoded) return layout;
  IdatStream idat(std::move(chunks));
  if (!idat.data()) return FastOutcome::notHandled;

  // Inflated rows are a filter byte and width x bpp sample bytes each (PNG 7.3). Pixel count is
  // at most 2^28, so none of these sizes overflow.
  const int bpp = header.colourType == 6 ? 4 : 3;
  const size_t stride = size_t(header.width) * size_t(bpp) + 1;
  const size_t inflated = stride * header.height;
  constexpr size_t kSlack = 16;  // the unfilter's 4-byte loads read one byte past a row
  PixelMemory memory = takePixelMemory(inflated + kSlack);
  if (!memory) return FastOutcome::notHandled;
  std::memset(memory.get() + inflated, 0, kSlack);

  // A stream that is damaged, short, long, or followed by more data goes to libpng, whose
  // zlib has the last word on every such stream.
  auto join = [&](size_t from, size_t to) { return idat.join(from, to); };
  switch (inflateRows(idat.data(), idat.length(), join, memory.get(), stride, header.height, bpp)) {
    case RowsOutcome::decoded: break;
    case RowsOutcome::badFilter:
    case RowsOutcome::badChunk: return FastOutcome::refused;
    case RowsOutcome::badStream: return FastOutcome::notHandled;
  }

  out.width = header.width;
  out.height = header.height;
  out.channels = bpp;
  out.stride = stride;
  out.pixels = memory.get() + 1;
  out.memory = std::move(memory);
  return FastOutcome::decoded;
}

// Finishes decoded pixels into an image: its colour space, and the transform drawing needs.
ImageRef makeImage(const uint8_t* data, size_t size, std::shared_ptr<Image::Impl> impl,
                   bool grey) {
  ImageColour colour = imageColour(readPngColour(data, size), grey, impl->channels);
  if (!colour.space) return nullptr;
  impl->space = std::move(colour.space);
  impl->toSRGB = std::move(colour.toSRGB);
  return std::make_shared<Image>(std::move(impl));
}

}  // namespace

ImageRef decodeFast(const uint8_t* data, size_t size, FastOutcome& outcome) {
  auto impl = std::make_shared<Image::Impl>();
  // The chunk walk starts past the signature without reading it; the check is here so that the
  // fast path never decodes bytes that libpng would refuse at their first 8.
  outcome = size >= 8 && std::memcmp(data, kSignature, 8) == 0 ? decodePixelsFast(data, size, *impl)
                                                                 : FastOutcome::notHandled;
  if (outcome != FastOutcome::decoded) return nullptr;
  return makeImage(data, size, std::move(impl), false);
}

ImageRef decodeLibpng(const uint8_t* data, size_t size) {
  auto impl = std::make_shared<Image::Impl>();
  bool grey = false;
  if (!decodePixelsWithLibpng(data, size, *impl, grey)) return nullptr;
  return makeImage(data, size, std::move(impl), grey);
}

ImageRef decode(const uint8_t* data, size_t size) {
  FastOutcome outcome;
  ImageRef image = decodeFast(data, size, outcome);
  if (outcome == FastOutcome::notHandled) return decodeLibpng(data, size);
  return image;
}

}  // namespace platform::graphics::png
