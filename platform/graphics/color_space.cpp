#include "platform/graphics/color_space.h"

#include <lcms2.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/color_conversion.h"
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

// iCCP: a profile name of 1 to 79 bytes, a NUL, compression method 0, then a zlib stream. The
// profile's bytes, or nothing when the stream does not inflate.
std::optional<std::string> inflatedProfile(const png::Chunk& chunk) {
  const uint8_t* end = chunk.data + chunk.length;
  const uint8_t* nul = static_cast<const uint8_t*>(
      std::memchr(chunk.data, 0, std::min<size_t>(chunk.length, 80)));
  if (!nul || nul == chunk.data || end - nul < 2 || nul[1] != 0) return std::nullopt;
  const uint8_t* stream = nul + 2;
  const size_t streamSize = size_t(end - stream);

  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) return std::nullopt;
  // The inflated size is not stored ahead of the stream; grow the buffer until it fits. Real
  // profiles are well under a megabyte; past 16 MiB the chunk is passed over.
  std::string icc;
  size_t inflated = 0;
  libdeflate_result result = LIBDEFLATE_INSUFFICIENT_SPACE;
  for (size_t room = 1 << 16; result == LIBDEFLATE_INSUFFICIENT_SPACE && room <= (1 << 24);
       room *= 4) {
    icc.resize(room);
    result = libdeflate_zlib_decompress(inflater.get(), stream, streamSize, icc.data(), room,
                                        &inflated);
  }
  if (result != LIBDEFLATE_SUCCESS) return std::nullopt;
  icc.resize(inflated);
  return icc;
}

// The profile in `icc`, where it may describe the image's colours.
Profile iccProfile(const std::string& icc, bool grey) {
  Profile profile(cmsOpenProfileFromMemTHR(context(), icc.data(), cmsUInt32Number(icc.size())),
                  cmsCloseProfile);
  if (!profile || icc.size() < 128) return noProfile();
  const uint8_t* header = reinterpret_cast<const uint8_t*>(icc.data());
  // The header's class, colour space and connection space (ICC.1, section 7.2) are read from
  // the bytes as integers: any 32-bit value may stand there, and lcms2's getters hand it back
  // as a C++ enumeration, whose range it need not fit.
  const uint32_t kind = png::be32(header + 12), space = png::be32(header + 16),
                 pcs = png::be32(header + 20);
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
    const int64_t g = png::be32(gama.data);               // times 100000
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

using Matrix = std::array<std::array<double, 3>, 3>;

// A matrix-shaper profile's colorants (PCS XYZ of its red, green and blue) as the columns of a
// matrix; false when the profile lacks one.
bool readColorants(void* profile, Matrix& m) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (!xyz) return false;
    m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
  }
  return true;
}

bool readCurves(void* profile, std::array<const cmsToneCurve*, 3>& curves) {
  const cmsTagSignature tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c)
    if (!(curves[c] = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tags[c])))) return false;
  return true;
}

Matrix inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix inv;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int c1 = (c + 1) % 3, c2 = (c + 2) % 3, r1 = (r + 1) % 3, r2 = (r + 2) % 3;
      inv[r][c] = (m[c1][r1] * m[c2][r2] - m[c1][r2] * m[c2][r1]) / det;
    }
  return inv;
}

// The colorants of the sRGB profile drawing converts into, lcms2's own.
const Matrix& srgbColorants() {
  static const Matrix m = [] {
    Matrix s{};
    Profile srgb(cmsCreate_sRGBProfileTHR(context()), cmsCloseProfile);
    // lcms2 makes this profile of constants; only a failed allocation stops it.
    if (!srgb || !readColorants(srgb.get(), s)) std::abort();
    return s;
  }();
  return m;
}

// The matrix from a profile's linear RGB to sRGB's: through the connection space, where both
// profiles' colorants are relative to the same white.
Matrix toSRGBLinear(const Matrix& colorants) {
  const Matrix fromXYZ = inverse(srgbColorants());
  Matrix m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) m[r][c] += fromXYZ[r][k] * colorants[k][c];
  return m;
}

double srgbEncoded(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// Whether lcms2 converts from the profile through its tone curves and colorants alone: an RGB
// profile that has them and no lookup table for the rendering intent (or its fallback).
bool isMatrixShaper(void* profile) {
  for (cmsTagSignature lut : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigDToB0Tag, cmsSigDToB1Tag})
    if (cmsIsTag(profile, lut)) return false;
  return cmsIsMatrixShaper(profile);
}

// Whether a matrix-shaper profile is sRGB's to within the rounding of its maker's arithmetic,
// so that its samples are drawn as they are: its conversion into sRGB would move no 8-bit sample
// by more than a level and a half. Its curves must be the sRGB curve to within a quarter of a
// level at every sample. Of its colorants, what the matrix into sRGB mixes of the other two
// channels into one (largest at black, where the sRGB curve is steepest, 12.92) must stay within
// 1.5 levels, and each channel's own share within 0.001 of 1 (a tenth of a level at white).
// icc-profiles-free's sRGB.icc mixes 0.00043 of green into red: 1.4 levels, which lcms2's 8-bit
// transform rounds to one.
bool describesSRGB(void* profile) {
  Matrix colorants;
  std::array<const cmsToneCurve*, 3> curves;
  if (!readColorants(profile, colorants) || !readCurves(profile, curves)) return false;
  const Matrix m = toSRGBLinear(colorants);
  for (int r = 0; r < 3; ++r) {
    double added = 0, taken = 0;
    for (int c = 0; c < 3; ++c)
      if (c != r) (m[r][c] > 0 ? added : taken) += std::fabs(m[r][c]);
    if (!(std::max(added, taken) * 12.92 * 255 <= 1.5 && std::fabs(m[r][r] - 1) <= 0.001))
      return false;
  }
  for (const cmsToneCurve* curve : curves)
    for (int v = 0; v < 256; ++v) {
      const double linear = cmsEvalToneCurveFloat(curve, float(v / 255.0));
      if (!(std::fabs(srgbEncoded(linear) * 255 - v) <= 0.25)) return false;
    }
  return true;
}

// lcms2's transform from `source` to sRGB, relative colorimetric; it leaves the fourth output
// byte of each pixel unwritten.
std::shared_ptr<void> lcmsTransform(const Profile& source, cmsUInt32Number in,
                                    cmsUInt32Number flags) {
  Profile srgb(cmsCreate_sRGBProfileTHR(context()), cmsCloseProfile);
  if (!source || !srgb) return nullptr;
  cmsHTRANSFORM t = cmsCreateTransformTHR(context(), source.get(), in, srgb.get(), TYPE_BGRA_8,
                                          INTENT_RELATIVE_COLORIMETRIC, flags);
  if (!t) return nullptr;
  return std::shared_ptr<void>(t, cmsDeleteTransform);
}

// The conversion into sRGB from `source` for samples of `channels` bytes a pixel. lcms2 is asked
// for its transform whatever the profile, so that what it refuses is refused here too; where the
// profile is curves and colorants, the samples go through those, as lcms2's transform would take
// them, in loops of our own that are several times faster.
ToSRGBRef conversionToSRGB(const Profile& source, bool greyProfile, int channels) {
  if (greyProfile) {
    // lcms2 samples one-channel transforms at 33 points by default, too few for the steep start
    // of the sRGB curve (an error of 6 levels near black); at 255 points every 8-bit grey is
    // exact. Grey samples have 256 values: the transform's result for each is a table.
    std::shared_ptr<void> t = lcmsTransform(source, TYPE_GRAY_8, cmsFLAGS_GRIDPOINTS(255));
    if (!t) return nullptr;
    std::array<uint8_t, 256> greys;
    std::array<std::array<uint8_t, 4>, 256> converted;
    for (int v = 0; v < 256; ++v) greys[size_t(v)] = uint8_t(v);
    cmsDoTransform(t.get(), greys.data(), converted.data(), 256);
    std::array<std::array<uint8_t, 3>, 256> table;
    for (size_t v = 0; v < 256; ++v) table[v] = {converted[v][0], converted[v][1], converted[v][2]};
    // Grey samples are R = G = B: the first byte of each pixel stands for all three.
    return tableToSRGB(table, channels);
  }
  const cmsUInt32Number in = COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(1) |
                             EXTRA_SH(channels - 3);
  std::shared_ptr<void> t = lcmsTransform(source, in, 0);
  if (!t) return nullptr;
  Matrix colorants;
  std::array<const cmsToneCurve*, 3> curves;
  if (!isMatrixShaper(source.get()) || !readColorants(source.get(), colorants) ||
      !readCurves(source.get(), curves))
    return lcmsToSRGB(std::move(t), channels);
  std::array<std::array<float, 256>, 3> linear;
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) linear[c][v] = cmsEvalToneCurveFloat(curves[c], float(v / 255.0));
  ToSRGBRef own = matrixShaperToSRGB(linear, toSRGBLinear(colorants), channels);
  return own ? own : lcmsToSRGB(std::move(t), channels);
}

ColorSpaceRef srgbSpace() {
  auto impl = std::make_shared<ColorSpace::Impl>();
  impl->isSRGB = true;
  return std::make_shared<ColorSpace>(std::move(impl));
}

// The colours of the last few distinct sets of colour chunks met, so that the frames of a
// stream, which carry the same chunks, share one colour space and conversion, made once.
// Frames decode on several threads at once. Made on first use and never destroyed: a decode may
// still be under way on another thread while the process exits.
class RecentColours {
 public:
  // The colour kept under `key`, else what `make` makes (an empty colour where the chunks cannot
  // be used), then kept.
  template <class Make>
  ImageColour find(std::string key, const Make& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto at = kept_.begin(); at != kept_.end(); ++at)
      if (at->first == key) {
        kept_.splice(kept_.begin(), kept_, at);
        return at->second;
      }
    // Made under the lock, so that chunks that several threads meet at once are made into one.
    kept_.emplace_front(std::move(key), make());
    if (kept_.size() > kKept) kept_.pop_back();
    return kept_.front().second;
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::list<std::pair<std::string, ImageColour>> kept_;  // the most recently used first
};

RecentColours& recentColours() {
  static RecentColours* const recent = new RecentColours;
  return *recent;
}

}  // namespace

std::shared_ptr<ColorSpace> ColorSpace::createWithName(ColorSpaceName name) {
  switch (name) {
    case ColorSpaceName::sRGB: return srgbSpace();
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
    ToSRGBRef toSRGB = conversionToSRGB(profile, greyProfile, channels);
    if (!toSRGB) return {};
    auto impl = std::make_shared<ColorSpace::Impl>();
    impl->profile = std::shared_ptr<void>(profile.release(), cmsCloseProfile);
    return {std::make_shared<ColorSpace>(std::move(impl)), std::move(toSRGB)};
  };
  auto bytes = [](const png::Chunk& chunk) {
    return chunk.data ? std::string(reinterpret_cast<const char*>(chunk.data), chunk.length)
                      : std::string();
  };
  // Each key starts with the chunk it stands for and the layout the conversion reads.
  const std::string layout{char(grey), char(channels)};

  if (chunks.cicp.data) {
    auto make = [&]() -> ImageColour {
      bool isSRGB = false;
      Profile profile = cicpProfile(chunks.cicp, isSRGB);
      if (isSRGB) return {srgbSpace(), nullptr};
      return profile ? tagged(std::move(profile), false) : ImageColour{};
    };
    ImageColour colour = recentColours().find("cICP" + layout + bytes(chunks.cicp), make);
    if (colour.space) return colour;
  }
  if (chunks.iccp.data) {
    // Keyed by the chunk as stored, so that a frame whose profile is known is not inflated again.
    ImageColour colour = recentColours().find("iCCP" + layout + bytes(chunks.iccp), [&] {
      std::optional<std::string> icc = inflatedProfile(chunks.iccp);
      if (!icc) return ImageColour{};
      Profile profile = iccProfile(*icc, grey);
      if (profile && !grey && isMatrixShaper(profile.get()) && describesSRGB(profile.get()))
        return ImageColour{srgbSpace(), nullptr};
      return tagged(std::move(profile), grey);
    });
    if (colour.space) return colour;
  }
  if (chunks.srgb.data) return {srgbSpace(), nullptr};
  if ((chunks.gama.data || chunks.chrm.data) && !describesSRGB(chunks.gama, chunks.chrm)) {
    const std::string key = (chunks.gama.data ? "gAMA" : "") + bytes(chunks.gama) +
                            (chunks.chrm.data ? "cHRM" : "") + bytes(chunks.chrm) + layout;
    // Grey samples are R = G = B here: the source white, which relative colorimetric rendering
    // keeps white, so they stay neutral.
    ImageColour colour = recentColours().find(
        key, [&] { return tagged(gammaProfile(chunks.gama, chunks.chrm), false); });
    if (colour.space) return colour;
  }
  return {srgbSpace(), nullptr};
}

}  // namespace platform::graphics
