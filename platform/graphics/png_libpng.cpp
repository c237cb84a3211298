// The libpng decoder, for every PNG the fast path leaves: palettes, grey, 1 to 16 bits, tRNS,
// Adam7. libpng reports errors by longjmp, so each function that calls into it keeps no object
// with a destructor in its frame; C++ objects live in the caller, which only sees true or false.

#include <png.h>

#include <cstring>
#include <new>

#include "platform/graphics/image_impl.h"
#include "platform/graphics/png_chunks.h"

namespace platform::graphics::png {

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void readBytes(png_structp png, png_bytep out, size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->at) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->at, length);
  reader->at += length;
}

// libpng's own handlers print to standard error; these stay silent.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

struct Layout {
  png_uint_32 width, height;
  int passes;
  bool grey;
};

// Reads up to the image data and sets the transforms that turn every PNG into 8-bit RGBA.
bool readInfo(png_structp png, png_infop info, Layout& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Ancillary chunks other than tRNS are skipped unread: colour chunks are read by us, the rest
  // does not change pixels. CRC errors in skipped chunks are warnings, as libpng has them.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // What libpng calls benign errors (data after the zlib stream, a bad Adler-32 noticed after
  // the last row, IDAT chunks split by others, a misplaced tRNS) refuse the file, as the fast
  // path does.
  png_set_benign_errors(png, 0);
  // Our own pixel limit applies; libpng's default of a million rows or columns does not.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 0);
  // Inflate with a 32 KiB window whatever the zlib header declares, as libdeflate does.
  png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
  if (uint64_t(width) * height > kMaxImagePixels) return false;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Rounds to nearest (v x 255 / 65535), where png_set_strip_16 would truncate.
  if (depth == 16) png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  layout.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * 4) return false;
  layout.width = width;
  layout.height = height;
  layout.grey = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA;
  return true;
}

// Reads every row (each pass of an interlaced file refines the rows in place), then the chunks
// up to IEND, so that their CRCs and the end of the zlib stream are checked as well.
bool readRows(png_structp png, png_infop info, const Layout& layout, uint8_t* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  const size_t stride = size_t(layout.width) * 4;
  for (int pass = 0; pass < layout.passes; ++pass)
    for (png_uint_32 y = 0; y < layout.height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  png_read_end(png, info);
  return true;
}

struct Session {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Session() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

bool decodePixelsWithLibpng(const uint8_t* data, size_t size, Image::Impl& out, bool& grey) {
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
  Session session;
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (!session.png) return false;
  session.info = png_create_info_struct(session.png);
  if (!session.info) return false;
  Reader reader{data, size, 0};
  png_set_read_fn(session.png, &reader, readBytes);

  Layout layout{};
  if (!readInfo(session.png, session.info, layout)) return false;
  const size_t stride = size_t(layout.width) * 4;
  // Left uninitialised: fresh pages are only touched as rows arrive, so a file that claims a
  // large size and then runs short costs little.
  PixelMemory memory = takePixelMemory(stride * layout.height);
  if (!memory) return false;
  if (!readRows(session.png, session.info, layout, memory.get())) return false;

  out.width = layout.width;
  out.height = layout.height;
  out.channels = 4;
  out.stride = stride;
  out.pixels = memory.get();
  out.memory = std::move(memory);
  grey = layout.grey;
  return true;
}

}  // namespace platform::graphics::png
