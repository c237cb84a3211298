#include "platform/media/prores_alpha_runs.h"

#include <bit>
#include <climits>
#include <cstring>

#include "platform/media/prores_layout.h"

namespace platform::media {

namespace {

// Where the parts of a progressive frame lie (RDD 36 frame, picture and slice index syntax), as
// byte offsets from the start of the frame.
struct Layout {
  size_t picture;     // picture header: picture_header_size, then picture_size
  size_t index;       // slice index: one 16-bit size for each slice
  size_t firstSlice;  // the slices, in order, right after the index
  uint32_t slices;
  uint32_t macroblockColumns;
  uint32_t log2SliceMacroblocks;  // log2_desired_slice_size_in_mb
  int alphaBits;                  // 0 without alpha
};

std::optional<Layout> readLayout(const uint8_t* frame, size_t size) {
  constexpr size_t kFrameHeader = 8, kFixedHeaderSize = 20, kPictureHeaderSize = 8;
  if (size < kFrameHeader + kFixedHeaderSize || be32(frame) != size ||
      std::memcmp(frame + 4, "icpf", 4) != 0)
    return std::nullopt;
  size_t headerSize = be16(frame + kFrameHeader);
  if (headerSize < kFixedHeaderSize || kFrameHeader + headerSize > size) return std::nullopt;
  uint32_t width = be16(frame + 16), height = be16(frame + 18);
  bool interlaced = (frame[20] >> 2 & 3) != 0;
  uint8_t alphaType = frame[25] & 0x0f;
  if (width == 0 || height == 0 || interlaced || alphaType > 2) return std::nullopt;

  Layout layout;
  layout.picture = kFrameHeader + headerSize;
  if (size - layout.picture < kPictureHeaderSize) return std::nullopt;
  const uint8_t* picture = frame + layout.picture;
  size_t pictureHeaderSize = picture[0] >> 3;
  if (pictureHeaderSize < kPictureHeaderSize || be32(picture + 1) != size - layout.picture)
    return std::nullopt;
  layout.macroblockColumns = (width + 15) / 16;
  layout.log2SliceMacroblocks = picture[7] >> 4 & 3;
  layout.slices = (height + 15) / 16 * slicesPerRow(width, layout.log2SliceMacroblocks);
  layout.index = layout.picture + pictureHeaderSize;
  if ((size - layout.picture) - pictureHeaderSize < size_t{layout.slices} * 2) return std::nullopt;
  layout.firstSlice = layout.index + size_t{layout.slices} * 2;
  layout.alphaBits = alphaType == 0 ? 0 : alphaType == 1 ? 8 : 16;
  return layout;
}

// The 64 bits of `data[0, bytes)` from byte `byte` on, first bit highest; zeros past the end.
uint64_t load(const uint8_t* data, size_t bytes, size_t byte) {
  uint64_t word = 0;
  if (byte + 8 <= bytes) {
    std::memcpy(&word, data + byte, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  } else {
    for (size_t i = 0; byte + i < bytes && i < 8; ++i)
      word |= uint64_t{data[byte + i]} << (56 - 8 * i);
  }
  return word;
}

struct AlphaEnd {
  size_t bit;         // just past the last code
  bool onDifference;  // the last code is a difference, without its run code
};

// Reads the alpha codes of one slice (RDD 36 scanned alpha): `values` samples, each pair a
// difference code, a flag and `alphaBits` bits or a shorter signed step, then a run code, "1"
// for no repeat, "0" and 4 bits for 1 to 15 repeats, "0", four zeros and 11 bits for more.
// Nothing when the codes run past `bytes`.
std::optional<AlphaEnd> walkAlpha(const uint8_t* data, size_t bytes, uint32_t values,
                                  int alphaBits) {
  const unsigned longDifference = 1 + alphaBits, shortDifference = alphaBits == 16 ? 8 : 5;
  const size_t end = bytes * 8;
  // `word` holds the `held` bits from `bit` on (the data's own, or zeros past its end), topped
  // up to 56 or more whenever fewer than 33 are left: a difference and its run code take at most
  // 1 + 16 + 16.
  size_t bit = 0, next = 0;
  uint64_t word = 0;
  unsigned held = 0;
  uint32_t count = 0;
  for (;;) {
    if (held < 33) {
      word |= load(data, bytes, next) >> held;
      unsigned taken = (63 - held) >> 3;
      next += taken;
      held += taken * 8;
    }
    unsigned length = word >> 63 ? longDifference : shortDifference;
    if (++count == values) {
      bit += length;
      if (bit > end) return std::nullopt;
      return AlphaEnd{bit, true};
    }
    uint64_t run = word << length;
    unsigned repeats = run >> 59 & 15, longRepeats = run >> 48 & 0x7ff;
    unsigned runLength = run >> 63 ? 1 : repeats ? 5 : 16;
    count += run >> 63 ? 0 : repeats ? repeats : longRepeats;
    length += runLength;
    word <<= length;
    held -= length;
    bit += length;
    if (count >= values) {
      if (bit > end) return std::nullopt;
      return AlphaEnd{bit, false};
    }
    if (bit > end) return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<uint32_t>> endAlphaRuns(uint8_t* frame, size_t size) {
  std::optional<Layout> layout = readLayout(frame, size);
  if (!layout) return std::nullopt;
  std::vector<uint32_t> growing;
  if (layout->alphaBits == 0) return growing;

  constexpr size_t kSliceHeaderSize = 8;  // through coded_size_of_cr_data, there with alpha
  const uint8_t* index = frame + layout->index;
  size_t start = layout->firstSlice;
  uint32_t sliceMacroblocks = 1u << layout->log2SliceMacroblocks, column = 0;
  for (uint32_t k = 0; k < layout->slices; ++k) {
    while (layout->macroblockColumns - column < sliceMacroblocks) sliceMacroblocks >>= 1;
    size_t length = be16(index + 2 * k);
    if (length > size - start) return std::nullopt;
    uint8_t* slice = frame + start;
    size_t headerSize = slice[0] >> 3;
    if (headerSize < kSliceHeaderSize || headerSize > length) return std::nullopt;
    size_t alpha = headerSize + be16(slice + 2) + be16(slice + 4) + be16(slice + 6);
    if (alpha > length) return std::nullopt;

    std::optional<AlphaEnd> last = walkAlpha(slice + alpha, length - alpha, sliceMacroblocks * 256,
                                             layout->alphaBits);
    if (!last) return std::nullopt;
    if (last->onDifference) {
      // Past the codes the slice holds only the zero bits that pad its last byte.
      if (last->bit < (length - alpha) * 8) {
        slice[alpha + last->bit / 8] |= uint8_t(0x80 >> last->bit % 8);
      } else {
        if (length == 0xffff) return std::nullopt;
        growing.push_back(k);
      }
    }

    start += length;
    column += sliceMacroblocks;
    if (column == layout->macroblockColumns) {
      column = 0;
      sliceMacroblocks = 1u << layout->log2SliceMacroblocks;
    }
  }
  if (start != size || growing.size() > UINT32_MAX - size) return std::nullopt;
  return growing;
}

size_t appendRunCodes(uint8_t* frame, size_t size, std::span<const uint32_t> slices) {
  std::optional<Layout> layout = readLayout(frame, size);
  if (!layout || slices.empty()) return size;
  // From the last slice back: everything after a grown slice moves up by the bytes that the
  // grown slices up to it gain, and its own data, moved later, ends right before its new byte.
  uint8_t* index = frame + layout->index;
  size_t end = size, moved = size, n = slices.size();
  for (uint32_t k = layout->slices; n > 0 && k-- > 0;) {
    uint32_t length = be16(index + 2 * k);
    if (slices[n - 1] == k) {
      std::memmove(frame + end + n, frame + end, moved - end);
      frame[end + n - 1] = 0x80;
      moved = end;
      putBe16(index + 2 * k, length + 1);
      --n;
    }
    end -= length;
  }
  size_t grown = size + slices.size();
  putBe32(frame, uint32_t(grown));
  putBe32(frame + layout->picture + 1, uint32_t(grown - layout->picture));
  return grown;
}

}  // namespace platform::media
