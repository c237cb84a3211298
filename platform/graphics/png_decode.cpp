#include "platform/graphics/png_decode.h"

#include <cstring>
#include <memory>
#include <new>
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

// The IDAT chunks' data as one zlib stream: the only chunk's data in place, or all of them
// joined. libdeflate takes nothing else, and ISA-L, which could be fed chunk by chunk, slows at
// every end of its input (encoders commonly write 8 KiB chunks) by far more than the copy costs.
struct IdatStream {
  const uint8_t* data = nullptr;
  size_t length = 0;
  std::unique_ptr<uint8_t[]> joined;
};

// Joins the chunks' data, checking their CRCs as it copies them: refused at a bad CRC.
FastOutcome joinIdat(const std::vector<Chunk>& idat, IdatStream& stream) {
  if (idat.size() == 1) {
    stream.data = idat[0].data;
    stream.length = idat[0].length;
    return idat[0].crcMatches() ? FastOutcome::decoded : FastOutcome::refused;
  }
  for (const Chunk& chunk : idat) stream.length += chunk.length;
  stream.joined.reset(new (std::nothrow) uint8_t[stream.length]);
  if (!stream.joined) return FastOutcome::notHandled;
  stream.data = stream.joined.get();
  size_t at = 0;
  for (const Chunk& chunk : idat) {
    if (!chunk.copyCrcMatches(stream.joined.get() + at)) return FastOutcome::refused;
    at += chunk.length;
  }
  return FastOutcome::decoded;
}

// The checks libpng makes of the chunk layout for these files, so that what the fast path
// accepts libpng accepts too. Anything outside the plain layout is left to libpng, which knows
// its own rules; only a bad CRC in a critical chunk, or too many pixels, is refused here.
FastOutcome gatherIdat(const uint8_t* data, size_t size, Header& header, IdatStream& stream) {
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
  std::vector<Chunk> idat;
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
  return walk.reachedEnd() ? joinIdat(idat, stream) : FastOutcome::notHandled;
}

FastOutcome decodePixelsFast(const uint8_t* data, size_t size, Image::Impl& out) {
  Header header;
  IdatStream idat;
  FastOutcome layout = gatherIdat(data, size, header, idat);
  if (layout != FastOutcome::decoded) return layout;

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
  switch (inflateRows(idat.data, idat.length, memory.get(), stride, header.height, bpp)) {
    case RowsOutcome::decoded: break;
    case RowsOutcome::badFilter: return FastOutcome::refused;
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
