#pragma once
// Colour spaces from PNG colour chunks, and conversion into sRGB. Internal to platform/graphics.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/color_conversion.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/png_chunks.h"

namespace platform::graphics {

struct ColorSpace::Impl {
  bool isSRGB = false;
  std::shared_ptr<void> profile;  // lcms2 cmsHPROFILE; null for sRGB
};

// The colour chunks of one file that precede its image data (the first intact one of each
// type). Pointers are into the file's bytes.
struct PngColour {
  png::Chunk iccp, srgb, gama, chrm, cicp;  // a chunk with null data is absent
};

// Collects the colour chunks ahead of the first IDAT whose CRC is intact.
PngColour readPngColour(const uint8_t* data, size_t size);

struct ImageColour {
  ColorSpaceRef space;
  ToSRGBRef toSRGB;  // see Image::Impl::toSRGB
};

// The space of an image whose decoded samples are `channels` bytes a pixel (3: RGB; 4: RGBA,
// or grey expanded to R = G = B with alpha when `grey`). Chunks are taken in this order, the
// first usable one winning: cICP (BT.709, sRGB, Display P3 codes only), iCCP, sRGB, gAMA
// and/or cHRM (sRGB where they are sRGB's own: describesSRGB in color_space.cpp); an untagged
// image is sRGB, and so is one whose ICC profile describes sRGB (describesSRGB in
// color_space.cpp). A chunk that cannot be used (unknown codes, a profile that does not parse or
// does not fit the image's colour type) is passed over. The last four distinct sets of chunks
// are kept with what they were made into: images that carry the same chunks as a recent one
// share its space and conversion.
ImageColour imageColour(const PngColour& chunks, bool grey, int channels);

}  // namespace platform::graphics
