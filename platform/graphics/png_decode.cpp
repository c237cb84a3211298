#include "platform/graphics/png_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  if (!walk.next(chunk) || chunk.type != kIHDR || chunk.length != 13)
    return FastOutcome::notHandled;
  if (!chunk.crcMatches()) return FastOutcome::refused;
  header = readHeader(chunk);
  if (header.bitDepth != 8 || (header.colourType != 2 && header.colourType != 6) ||
      header.compression != 0 || header.filter != 0 || header.interlace != 0 || header.width == 0 ||
      header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu)
    return FastOutcome::notHandled;
  if (uint64_t(header.width) * header.height > kMaxImagePixels) return FastOutcome::refused;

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
      case kTRNS: return FastOutcome::notHandled;
      default:
        if (chunk.critical()) return FastOutcome::notHandled;
        if (state == inside) state = after;
        break;
    }
  }
  return walk.reachedEnd() ? FastOutcome::decoded : FastOutcome::notHandled;
}

// What the route trace says of one file, as far as the file got.
struct Facts {
  Header header;
  size_t rowBytes = 0, streamBytes = 0;
};

FastOutcome decodePixelsFast(const uint8_t* data, size_t size, Image::Impl& out, Facts& facts) {
  std::vector<Chunk> chunks;
  FastOutcome layout = gatherIdat(data, size, facts.header, chunks);
  if (layout != FastOutcome::decoded) return layout;
  const Header& header = facts.header;
  IdatStream idat(std::move(chunks));
  if (!idat.data()) return FastOutcome::notHandled;
  if (!idat.join()) return FastOutcome::refused;

  // Inflated rows are a filter byte and width x bpp sample bytes each (PNG 7.3). Pixel count is
  // at most 2^28, so none of these sizes overflow.
  const int bpp = header.colourType == 6 ? 4 : 3;
  const size_t stride = size_t(header.width) * size_t(bpp) + 1;
  const size_t inflated = stride * header.height;
  facts.rowBytes = inflated;
  facts.streamBytes = idat.length();
  constexpr size_t kSlack = 16;  // the unfilter's 4-byte loads read one byte past a row
  PixelMemory memory = takePixelMemory(inflated + kSlack);
  if (!memory) return FastOutcome::notHandled;
  std::memset(memory.get() + inflated, 0, kSlack);

  // A stream that is damaged, short, long, or followed by more data goes to libpng, whose
  // zlib has the last word on every such stream.
  switch (inflateRows(idat.data(), idat.length(), memory.get(), stride, header.height, bpp)) {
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
ImageRef makeImage(const uint8_t* data, size_t size, std::shared_ptr<Image::Impl> impl, bool grey) {
  ImageColour colour = imageColour(readPngColour(data, size), grey, impl->channels);
  if (!colour.space) return nullptr;
  impl->space = std::move(colour.space);
  impl->toSRGB = std::move(colour.toSRGB);
  return std::make_shared<Image>(std::move(impl));
}

ImageRef decodeFastWith(const uint8_t* data, size_t size, FastOutcome& outcome, Facts& facts) {
  auto impl = std::make_shared<Image::Impl>();
  // The chunk walk starts past the signature without reading it; the check is here so that the
  // fast path never decodes bytes that libpng would refuse at their first 8.
  outcome = size >= 8 && std::memcmp(data, kSignature, 8) == 0
                ? decodePixelsFast(data, size, *impl, facts)
                : FastOutcome::notHandled;
  if (outcome != FastOutcome::decoded) return nullptr;
  return makeImage(data, size, std::move(impl), false);
}

// Where the route trace goes: -1 for nowhere. Settled before main runs, while descriptor 2 is
// still the process's standard error (the tool points it at /dev/null while the libraries run),
// and kept above the standard descriptors, which the tool reopens where they were closed.
const int traceFd = [] {
  const char* to = std::getenv("QUILBO_TRACE_ROUTES");
  if (!to || !*to) return -1;
  if (std::strcmp(to, "stderr") == 0) return fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 && fd < 3) {
    const int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = above;
  }
  return fd;
}();

// One line, in one write so that lines from several threads stay whole.
void trace(int fd, const Facts& facts, FastOutcome outcome) {
  const Header& h = facts.header;
  const char* route = outcome == FastOutcome::notHandled ? "libpng"
                      : outcome == FastOutcome::refused  ? "refused"
                                                         : "fast";
  char line[256];
  const int n = std::snprintf(
      line, sizeof line,
      "png %ux%u depth %u colour type %u interlace %u, rows %zu bytes, IDAT %zu bytes: %s\n",
      h.width, h.height, h.bitDepth, h.colourType, h.interlace, facts.rowBytes, facts.streamBytes,
      route);
  if (n > 0 && write(fd, line, std::min(size_t(n), sizeof line - 1)) < 0)
    return;  // a trace that cannot be written is lost
}

}  // namespace

ImageRef decodeFast(const uint8_t* data, size_t size, FastOutcome& outcome) {
  Facts facts;
  return decodeFastWith(data, size, outcome, facts);
}

ImageRef decodeLibpng(const uint8_t* data, size_t size) {
  auto impl = std::make_shared<Image::Impl>();
  bool grey = false;
  if (!decodePixelsWithLibpng(data, size, *impl, grey)) return nullptr;
  return makeImage(data, size, std::move(impl), grey);
}

ImageRef decode(const uint8_t* data, size_t size) {
  FastOutcome outcome;
  Facts facts;
  ImageRef image = decodeFastWith(data, size, outcome, facts);
  if (traceFd >= 0) trace(traceFd, facts, outcome);
  if (outcome == FastOutcome::notHandled) return decodeLibpng(data, size);
  return image;
}

}  // namespace platform::graphics::png
