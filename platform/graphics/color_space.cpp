#include "platform/graphics/color_space.h"

#include <lcms2.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/color_space_impl.h"

namespace platform::graphics {

namespace {

// lcms2 reports problems through a handler that is quiet by default; a context of our own keeps
// it so whatever else in the process changes the global one.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

cmsContext context() {
  static cmsContext ctx = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, quiet);
    return c;
  }();
  return ctx;
}

using Profile = std::unique_ptr<void, decltype(&cmsCloseProfile)>;
using Curve = std::unique_ptr<cmsToneCurve, decltype(&cmsFreeToneCurve)>;

Profile noProfile() { return Profile(nullptr, cmsCloseProfile); }

// Chromaticities as xy pairs: white, red, green, blue.
struct Chromaticities {
  double wx, wy, rx, ry, gx, gy, bx, by;
};

// ITU-R BT.709 primaries with a D65 white, shared by sRGB (IEC 61966-2-1).
constexpr Chromaticities kBT709 = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
// SMPTE EG 432-1 (P3 primaries, D65 white), as Display P3 uses them.
constexpr Chromaticities kP3D65 = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};

// Decoding curves (encoded value -> linear light), lcms2 parametric type 4:
// Y = (aX + b)^g for X >= d, Y = cX below.
Curve srgbCurve() {
  const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(context(), 4, p), cmsFreeToneCurve);
}

// The inverse of the BT.709 opto-electronic transfer function (ITU-R BT.709-6, item 1.2).
Curve bt709Curve() {
  const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  return Curve(cmsBuildParametricToneCurve(context(), 4, p), cmsFreeToneCurve);
}

Profile rgbProfile(const Chromaticities& c, const Curve& curve) {
  if (!curve) return noProfile();
  cmsCIExyY white = {c.wx, c.wy, 1};
  cmsCIExyYTRIPLE primaries = {{c.rx, c.ry, 1}, {c.gx, c.gy, 1}, {c.bx, c.by, 1}};
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfileTHR(context(), &white, &primaries, curves), cmsCloseProfile);
}

// cICP (PNG, Third Edition; code points of ITU-T H.273): RGB samples at full range only, with
// BT.709 or P3 primaries and the BT.709 or sRGB transfer.
Profile cicpProfile(const png::Chunk& chunk, bool& isSRGB) {
  const uint8_t primaries = chunk.data[0], transfer = chunk.data[1];
  if (chunk.data[2] != 0 || chunk.data[3] != 1) return noProfile();
  if ((primaries != 1 && primaries != 12) || (transfer != 1 && transfer != 13)) return noProfile();
  isSRGB = primaries == 1 && transfer == 13;
  if (isSRGB) return noProfile();
  return rgbProfile(primaries == 1 ? kBT709 : kP3D65, transfer == 1 ? bt709Curve() : srgbCurve());
}

// iCCP: a profile name of 1 to 79 bytes, a NUL, compression method 0, then a zlib stream.
Profile iccProfile(const png::Chunk& chunk, bool grey) {
  const uint8_t* end = chunk.data + chunk.length;
  const uint8_t* nul =
      static_cast<const uint8_t*>(std::memchr(chunk.data, 0, std::min<size_t>(chunk.length, 80)));
  if (!nul || nul == chunk.data || end - nul < 2 || nul[1] != 0) return noProfile();
  const uint8_t* stream = nul + 2;
  const size_t streamSize = size_t(end - stream);

  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) return noProfile();
  // The inflated size is not stored ahead of the stream; grow the buffer until it fits. Real
  // profiles are well under a megabyte; past 16 MiB the chunk is passed over.
  std::vector<uint8_t> icc;
  size_t inflated = 0;
  libdeflate_result result = LIBDEFLATE_INSUFFICIENT_SPACE;
  for (size_t room = 1 << 16; result == LIBDEFLATE_INSUFFICIENT_SPACE && room <= (1 << 24); room *= 4) {
    icc.resize(room);
    result = libdeflate_zlib_decompress(inflater.get(), stream, streamSize, icc.data(), room, &inflated);
  }
  if (result != LIBDEFLATE_SUCCESS) return noProfile();

  Profile profile(cmsOpenProfileFromMemTHR(context(), icc.data(), cmsUInt32Number(inflated)),
                  cmsCloseProfile);
  if (!profile || inflated < 128) return noProfile();
  // The header's class, colour space and connection space (ICC.1, section 7.2) are read from
  // the bytes as integers: any 32-bit value may stand there, and lcms2's getters hand it back
  // as a C++ enumeration, whose range it need not fit.
  const uint32_t kind = png::be32(&icc[12]), space = png::be32(&icc[16]), pcs = png::be32(&icc[20]);
  // PNG requires a grey profile for grey images and an RGB one otherwise; ICC connects
  // profiles through XYZ or Lab alone; links, abstract and named-colour profiles describe no
  // image colours.
  if (space != uint32_t(grey ? cmsSigGrayData : cmsSigRgbData)) return noProfile();
  if (pcs != uint32_t(cmsSigXYZData) && pcs != uint32_t(cmsSigLabData)) return noProfile();
  if (kind == uint32_t(cmsSigLinkClass) || kind == uint32_t(cmsSigAbstractClass) ||
      kind == uint32_t(cmsSigNamedColorClass))
    return noProfile();
  return profile;
}

// gAMA and cHRM: gAMA gives the encoding exponent times 100000, so samples decode as
// V^(100000 / gAMA); without gAMA the sRGB curve stays, and without cHRM the BT.709 primaries.
Profile gammaProfile(const png::Chunk& gama, const png::Chunk& chrm) {
  Chromaticities c = kBT709;
  if (chrm.data) {
    double v[8];
    for (int i = 0; i < 8; ++i) v[i] = png::be32(chrm.data + 4 * i) / 100000.0;
    c = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  }
  Curve curve = gama.data ? Curve(cmsBuildGamma(context(), 100000.0 / png::be32(gama.data)),
                                  cmsFreeToneCurve)
                          : srgbCurve();
  return rgbProfile(c, curve);
}

// Whether gAMA and cHRM, either of which may be absent, describe sRGB itself, so that the image
// is read as sRGB rather than through a pure power law: many writers tag sRGB content this way
// with no sRGB chunk. As libpng's simplified reader decides it, a gAMA is sRGB's when 2.2 times
// it lies within libpng's gamma significance threshold (0.05) of 1, which takes in 1/2.2 written
// as 0.45455 and 0.45 alike; a cHRM is sRGB's when each of its eight values lies within 0.001
// of BT.709's primaries and D65 white, the tolerance libpng allows between cHRM and an sRGB
// chunk.
bool describesSRGB(const png::Chunk& gama, const png::Chunk& chrm) {
  if (gama.data) {
    const int64_t g = png::be32(gama.data);  // times 100000
    if (std::abs(g * 11 - 500000) > 25000) return false;  // |2.2 g - 1| > 0.05, in whole numbers
  }
  if (chrm.data) {
    const Chromaticities& s = kBT709;
    const double srgb[8] = {s.wx, s.wy, s.rx, s.ry, s.gx, s.gy, s.bx, s.by};
    for (int i = 0; i < 8; ++i)
      if (std::abs(long{png::be32(chrm.data + 4 * i)} - std::lround(srgb[i] * 100000)) > 100)
        return false;
  }
  return true;
}

// Whether a colour chunk's data has the shape its type needs (values an RGB profile can be made
// of, for gAMA and cHRM).
bool usable(const png::Chunk& chunk) {
  switch (chunk.type) {
    case png::kICCP: return chunk.length >= 3;
    case png::kSRGB: return chunk.length == 1;
    case png::kCICP: return chunk.length == 4;
    case png::kGAMA: {
      if (chunk.length != 4) return false;
      uint32_t g = png::be32(chunk.data);
      return g > 0 && g <= 0x7fffffffu;
    }
    case png::kCHRM: {
      if (chunk.length != 32) return false;
      // Each y must be positive for the xyY -> XYZ step; lcms2 refuses singular primaries.
      for (int i = 1; i < 8; i += 2)
        if (png::be32(chunk.data + 4 * i) == 0) return false;
      for (int i = 0; i < 8; ++i)
        if (png::be32(chunk.data + 4 * i) > 100000) return false;
      return true;
    }
    default: return false;
  }
}

std::shared_ptr<void> transformToSRGB(const Profile& source, bool greyProfile, int channels) {
  Profile srgb(cmsCreate_sRGBProfileTHR(context()), cmsCloseProfile);
  if (!source || !srgb) return nullptr;
  // Grey profiles read the first byte of each pixel (R = G = B) and skip the others.
  cmsUInt32Number in = greyProfile
      ? COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(channels - 1)
      : COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(1) | EXTRA_SH(channels - 3);
  // lcms2 samples one-channel transforms at 33 points by default, too few for the steep start of
  // the sRGB curve (an error of 6 levels near black); at 255 points every 8-bit grey is exact.
  cmsUInt32Number flags = greyProfile ? cmsFLAGS_GRIDPOINTS(255) : 0;
  cmsHTRANSFORM t = cmsCreateTransformTHR(context(), source.get(), in, srgb.get(), TYPE_BGRA_8,
                                          INTENT_RELATIVE_COLORIMETRIC, flags);
  if (!t) return nullptr;
  return std::shared_ptr<void>(t, cmsDeleteTransform);
}

ColorSpaceRef srgbSpace() {
  auto impl = std::make_shared<ColorSpace::Impl>();
  impl->isSRGB = true;
  return std::make_shared<ColorSpace>(std::move(impl));
}

}  // namespace

std::shared_ptr<ColorSpace> ColorSpace::createWithName(ColorSpaceName name) {
  switch (name) {
    case ColorSpaceName::sRGB:
      return srgbSpace();
  }
  return nullptr;
}

PngColour readPngColour(const uint8_t* data, size_t size) {
  PngColour found;
  png::ChunkWalker walk(data, size);
  png::Chunk chunk;
  while (walk.next(chunk) && chunk.type != png::kIDAT) {
    png::Chunk* slot = chunk.type == png::kICCP   ? &found.iccp
                       : chunk.type == png::kSRGB ? &found.srgb
                       : chunk.type == png::kGAMA ? &found.gama
                       : chunk.type == png::kCHRM ? &found.chrm
                       : chunk.type == png::kCICP ? &found.cicp
                                                  : nullptr;
    if (slot && !slot->data && usable(chunk) && chunk.crcMatches()) *slot = chunk;
  }
  return found;
}

ImageColour imageColour(const PngColour& chunks, bool grey, int channels) {
  auto tagged = [&](Profile profile, bool greyProfile) -> ImageColour {
    std::shared_ptr<void> toSRGB = transformToSRGB(profile, greyProfile, channels);
    if (!toSRGB) return {};
    auto impl = std::make_shared<ColorSpace::Impl>();
    impl->profile = std::shared_ptr<void>(profile.release(), cmsCloseProfile);
    return {std::make_shared<ColorSpace>(std::move(impl)), std::move(toSRGB)};
  };

  if (chunks.cicp.data) {
    bool isSRGB = false;
    Profile profile = cicpProfile(chunks.cicp, isSRGB);
    if (isSRGB) return {srgbSpace(), nullptr};
    if (profile) {
      ImageColour colour = tagged(std::move(profile), false);
      if (colour.space) return colour;
    }
  }
  if (chunks.iccp.data) {
    ImageColour colour = tagged(iccProfile(chunks.iccp, grey), grey);
    if (colour.space) return colour;
  }
  if (chunks.srgb.data) return {srgbSpace(), nullptr};
  if ((chunks.gama.data || chunks.chrm.data) && !describesSRGB(chunks.gama, chunks.chrm)) {
    // Grey samples are R = G = B here: the source white, which relative colorimetric rendering
    // keeps white, so they stay neutral.
    ImageColour colour = tagged(gammaProfile(chunks.gama, chunks.chrm), false);
    if (colour.space) return colour;
  }
  return {srgbSpace(), nullptr};
}

}  // namespace platform::graphics
