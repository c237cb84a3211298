// Colour: each way a PNG declares its colours, drawn into sRGB, against lcms2 in double
// precision or the published formula.

#include <gtest/gtest.h>

#include <lcms2.h>
#include <libdeflate.h>

#include <array>
#include <cmath>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include "platform/graphics/color_conversion.h"
#include "platform/graphics/color_space_impl.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"
#include "tests/support/process.h"

namespace {

using Rgb = std::array<double, 3>;  // 0 to 1
using Convert = std::function<Rgb(Rgb)>;

double srgbEncode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double srgbDecode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// lcms2 in double precision from `profile` (taken) to sRGB, relative colorimetric.
Convert throughLcms(cmsHPROFILE profile, bool grey = false) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  auto transform = std::shared_ptr<void>(
      cmsCreateTransform(profile, grey ? TYPE_GRAY_DBL : TYPE_RGB_DBL, srgb, TYPE_RGB_DBL,
                         INTENT_RELATIVE_COLORIMETRIC, 0),
      cmsDeleteTransform);
  cmsCloseProfile(profile);
  cmsCloseProfile(srgb);
  return [transform](Rgb in) {
    Rgb out;
    cmsDoTransform(transform.get(), in.data(), out.data(), 1);
    return out;
  };
}

std::string iccChunk(const std::string& profile) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  std::string z(libdeflate_zlib_compress_bound(c, profile.size()), '\0');
  z.resize(libdeflate_zlib_compress(c, profile.data(), profile.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  return test::chunk("iCCP", std::string("icc\0\0", 5) + z);
}

std::string iccFile(const std::string& name) {
  return test::readFile("/usr/share/color/icc/" + name);
}

cmsHPROFILE openIcc(const std::string& name) {
  std::string bytes = iccFile(name);
  return cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
}

// A spread of colours with varied alpha, as samples of the given depth and colour type.
test::PngRecipe sampleImage(uint8_t colourType, uint8_t depth, std::string before) {
  test::PngRecipe recipe;
  recipe.width = 64;
  recipe.height = 4;
  recipe.colourType = colourType;
  recipe.bitDepth = depth;
  recipe.before = std::move(before);
  int channels = colourType == 0 ? 1 : colourType == 2 ? 3 : 4;
  for (uint32_t i = 0; i < recipe.width * recipe.height; ++i)
    for (int ch = 0; ch < channels; ++ch) {
      unsigned v = ch == 3 ? 255 - (i * 37) % 200 : (i * (ch * 29 + 13) + ch * 71) % 256;
      unsigned wide = v * 257 + (i % 200);  // 16-bit samples that do not sit on 8-bit values
      if (depth == 16)
        recipe.samples.insert(recipe.samples.end(), {uint8_t(wide >> 8), uint8_t(wide)});
      else recipe.samples.push_back(uint8_t(v));
    }
  return recipe;
}

// Draws the image and compares every pixel with `convert` applied to its samples (reduced to 8
// bits with rounding), then premultiplied.
void expectConverted(const test::PngRecipe& recipe, const Convert& convert, int tolerance) {
  platform::graphics::ImageRef image = test::decodePng(test::makePng(recipe));
  ASSERT_TRUE(image);
  std::vector<uint8_t> out = test::drawn(*image);
  int channels = recipe.colourType == 0 ? 1 : recipe.colourType == 2 ? 3 : 4;
  int step = channels * recipe.bitDepth / 8;
  int worst = 0;
  std::string worstWhere;
  for (size_t p = 0; p < out.size() / 4; ++p) {
    unsigned s[4] = {0, 0, 0, 255};
    for (int ch = 0; ch < channels; ++ch) {
      const uint8_t* at = recipe.samples.data() + p * step + ch * recipe.bitDepth / 8;
      s[ch] = recipe.bitDepth == 16 ? ((at[0] << 8 | at[1]) * 255u + 32767) / 65535 : at[0];
    }
    if (channels == 1) s[1] = s[2] = s[0];
    Rgb rgb = convert({s[0] / 255.0, s[1] / 255.0, s[2] / 255.0});
    for (int ch = 0; ch < 3; ++ch) {
      double colour = std::floor(std::clamp(rgb[ch], 0.0, 1.0) * 255 + 0.5);
      double expected = std::floor(colour * s[3] / 255 + 0.5);
      int diff = std::abs(int(out[p * 4 + 2 - ch]) - int(expected));
      if (diff > worst)
        worst = diff, worstWhere = "pixel " + std::to_string(p) + " channel " + std::to_string(ch) +
                                   ": " + std::to_string(out[p * 4 + 2 - ch]) + " for " +
                                   std::to_string(expected) + " from " + std::to_string(s[ch]);
    }
    ASSERT_EQ(out[p * 4 + 3], s[3]);
  }
  EXPECT_LE(worst, tolerance) << worstWhere;
}

Convert gammaOne() {
  return [](Rgb in) { return Rgb{srgbEncode(in[0]), srgbEncode(in[1]), srgbEncode(in[2])}; };
}

Convert identity() {
  return [](Rgb in) { return in; };
}

TEST(Colour, GammaOneIsLinearLight) {
  expectConverted(sampleImage(2, 8, test::chunk("gAMA", test::be32(100000))), gammaOne(), 1);
  expectConverted(sampleImage(6, 8, test::chunk("gAMA", test::be32(100000))), gammaOne(), 1);
}

TEST(Colour, SixteenBitSamplesRoundThenConvert) {
  expectConverted(sampleImage(6, 16, test::chunk("gAMA", test::be32(100000))), gammaOne(), 1);
  expectConverted(sampleImage(6, 16, ""), identity(), 0);
}

TEST(Colour, WideGamutProfileGoesThroughLcms) {
  const std::string chunk = iccChunk(iccFile("compatibleWithAdobeRGB1998.icc"));
  expectConverted(sampleImage(6, 8, chunk), throughLcms(openIcc("compatibleWithAdobeRGB1998.icc")),
                  1);
  expectConverted(sampleImage(2, 8, chunk), throughLcms(openIcc("compatibleWithAdobeRGB1998.icc")),
                  1);
}

TEST(Colour, GreyProfileConvertsGreyImages) {
  expectConverted(sampleImage(0, 8, iccChunk(iccFile("Gray.icc"))),
                  throughLcms(openIcc("Gray.icc"), true), 1);
}

TEST(Colour, ChromaticitiesAloneKeepTheSrgbCurve) {
  // Wide primaries, D65 white, values times 100000.
  const uint32_t v[8] = {31270, 32900, 70000, 29000, 17000, 79700, 13100, 4600};
  std::string data;
  for (uint32_t x : v) data += test::be32(x);
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE primaries = {{0.70, 0.29, 1}, {0.17, 0.797, 1}, {0.131, 0.046, 1}};
  const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, p);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  expectConverted(sampleImage(2, 8, test::chunk("cHRM", data)), throughLcms(profile), 1);
}

std::string chrmChunk(const std::array<uint32_t, 8>& values) {
  std::string data;
  for (uint32_t x : values) data += test::be32(x);
  return test::chunk("cHRM", data);
}

// sRGB's white and primaries as cHRM writes them, times 100000.
constexpr std::array<uint32_t, 8> kSrgbChrm = {31270, 32900, 64000, 33000,
                                               30000, 60000, 15000, 6000};

struct GammaCase {
  std::string name;
  uint32_t gama;  // 0: no gAMA chunk
  std::optional<std::array<uint32_t, 8>> chrm;
  bool readAsSrgb;
};

void PrintTo(const GammaCase& c, std::ostream* os) { *os << c.name; }

class SrgbByGammaAndChromaticities : public testing::TestWithParam<GammaCase> {};

// gAMA and cHRM that are sRGB's own, as many writers tag sRGB, leave the samples as they are;
// others are a pure power law with their own primaries.
TEST_P(SrgbByGammaAndChromaticities, KeepsTheSamplesOrConverts) {
  const GammaCase& c = GetParam();
  const std::string chunks = (c.gama ? test::chunk("gAMA", test::be32(c.gama)) : "") +
                             (c.chrm ? chrmChunk(*c.chrm) : "");
  if (c.readAsSrgb) {
    expectConverted(sampleImage(2, 8, chunks), identity(), 0);
    expectConverted(sampleImage(0, 16, chunks), identity(), 0);  // through libpng
    return;
  }
  std::array<uint32_t, 8> v = c.chrm.value_or(kSrgbChrm);
  cmsCIExyY white = {v[0] / 1e5, v[1] / 1e5, 1};
  cmsCIExyYTRIPLE primaries = {
      {v[2] / 1e5, v[3] / 1e5, 1}, {v[4] / 1e5, v[5] / 1e5, 1}, {v[6] / 1e5, v[7] / 1e5, 1}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1e5 / c.gama);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  expectConverted(sampleImage(2, 8, chunks), throughLcms(profile), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SrgbByGammaAndChromaticities,
    testing::Values(
        GammaCase{"ImageMagicksTags", 45455, kSrgbChrm, true},
        GammaCase{"GammaAlone", 45455, std::nullopt, true},
        GammaCase{"PointFortyFive", 45000, std::nullopt, true},
        GammaCase{"LowestWithinThreshold", 43182, std::nullopt, true},
        GammaCase{"HighestWithinThreshold", 47727, kSrgbChrm, true},
        GammaCase{"ChromaticitiesAlmostSrgbs", 45455,
                  std::array<uint32_t, 8>{31370, 32800, 64100, 32900, 29900, 60100, 15100, 5900},
                  true},
        GammaCase{"JustBelowThreshold", 43181, std::nullopt, false},
        GammaCase{"JustAboveThreshold", 47728, std::nullopt, false},
        GammaCase{"OnePointEight", 55556, kSrgbChrm, false},
        GammaCase{"ChromaticitiesOffByMore", 45455,
                  std::array<uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6101},
                  false},
        GammaCase{"WideGamut", 45455,
                  std::array<uint32_t, 8>{31270, 32900, 70000, 29000, 17000, 79700, 13100, 4600},
                  false}),
    [](const auto& info) { return info.param.name; });

// cICP code points 12 (P3 primaries, D65) and 13 (sRGB transfer): the published P3-to-sRGB
// matrix for linear light, on colours inside sRGB.
TEST(Colour, DisplayP3FromCicp) {
  Convert p3 = [](Rgb in) {
    const double m[3][3] = {
        {1.2249, -0.2247, 0.0}, {-0.0420, 1.0419, 0.0}, {-0.0197, -0.0786, 1.0979}};
    Rgb linear{srgbDecode(in[0]), srgbDecode(in[1]), srgbDecode(in[2])}, out;
    for (int r = 0; r < 3; ++r)
      out[r] = srgbEncode(m[r][0] * linear[0] + m[r][1] * linear[1] + m[r][2] * linear[2]);
    return out;
  };
  test::PngRecipe recipe = sampleImage(2, 8,
                                       test::chunk("cICP", std::string("\x0c\x0d\x00\x01", 4)));
  for (size_t i = 0; i < recipe.samples.size(); i += 3) {  // muted colours, inside both gamuts
    recipe.samples[i + 1] = uint8_t(96 + recipe.samples[i + 1] % 64);
    recipe.samples[i] = uint8_t(recipe.samples[i + 1] + recipe.samples[i] % 32);
    recipe.samples[i + 2] = uint8_t(recipe.samples[i + 1] + recipe.samples[i + 2] % 32);
  }
  expectConverted(recipe, p3, 1);
}

// The order in which chunks are believed, and chunks that are passed over.
TEST(Colour, FirstUsableChunkWins) {
  const std::string gamma = test::chunk("gAMA", test::be32(100000));
  const std::string adobe = iccChunk(iccFile("compatibleWithAdobeRGB1998.icc"));
  // sRGB over gAMA; cICP for sRGB over iCCP: no conversion at all.
  expectConverted(sampleImage(6, 8, test::chunk("sRGB", std::string(1, '\0')) + gamma), identity(),
                  0);
  expectConverted(
      sampleImage(6, 8, adobe + test::chunk("cICP", std::string("\x01\x0d\x00\x01", 4))),
      identity(), 0);
  // A profile that does not inflate, one for grey on a colour image, a cICP with unknown codes:
  // each is passed over, and gAMA applies.
  const std::string broken = test::chunk("iCCP", std::string("icc\0\0\x78\x9c garbage", 15));
  expectConverted(sampleImage(6, 8, broken + gamma), gammaOne(), 1);
  expectConverted(sampleImage(0, 16, broken + gamma), gammaOne(), 1);  // through libpng
  expectConverted(sampleImage(6, 8, iccChunk(iccFile("Gray.icc")) + gamma), gammaOne(), 1);
  expectConverted(
      sampleImage(6, 8, test::chunk("cICP", std::string("\x09\x10\x00\x01", 4)) + gamma),
      gammaOne(), 1);
  // A profile whose colour space or connection space (header bytes 16 and 20) is no ICC code.
  for (size_t field : {16, 20}) {
    std::string odd = iccFile("compatibleWithAdobeRGB1998.icc");
    odd.replace(field, 4, test::be32(0xaeb8bde5));
    expectConverted(sampleImage(6, 8, iccChunk(odd) + gamma), gammaOne(), 1);
  }
}

// --- ICC profiles -------------------------------------------------------------------------------

std::string savedProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// An RGB profile made by lcms2 from a D65 white, primaries and one curve for all three channels.
std::string madeProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string bytes = savedProfile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

constexpr cmsCIExyYTRIPLE kSrgbPrimaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};

cmsToneCurve* srgbCurve() {
  const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

uint32_t be32At(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The profile with the first value (X) of the XYZ tag `tag` moved by `delta`.
std::string withColorant(std::string icc, const std::string& tag, double delta) {
  const uint32_t tags = be32At(icc, 128);
  for (uint32_t i = 0; i < tags; ++i) {
    const size_t entry = 132 + 12 * size_t(i);
    if (icc.compare(entry, 4, tag) != 0) continue;
    const size_t x = be32At(icc, entry + 4) + 8;
    icc.replace(
        x, 4, test::be32(uint32_t(int32_t(be32At(icc, x)) + int32_t(std::lround(delta * 65536)))));
    return icc;
  }
  ADD_FAILURE() << "no " << tag << " tag";
  return icc;
}

struct SrgbProfileCase {
  std::string name;
  std::function<std::string()> profile;
  bool readAsSrgb;
};

void PrintTo(const SrgbProfileCase& c, std::ostream* os) { *os << c.name; }

class SrgbByProfile : public testing::TestWithParam<SrgbProfileCase> {};

// A profile that describes sRGB leaves the samples as they are, as untagged ones are; one that
// does not goes through its conversion, which lcms2 confirms.
TEST_P(SrgbByProfile, KeepsTheSamplesOrConverts) {
  const SrgbProfileCase& c = GetParam();
  const std::string icc = c.profile();
  platform::graphics::ImageRef image = test::decodePng(
      test::makePng(sampleImage(6, 8, iccChunk(icc))));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->colorSpace()->impl().isSRGB, c.readAsSrgb);
  if (c.readAsSrgb) expectConverted(sampleImage(6, 8, iccChunk(icc)), identity(), 0);
  expectConverted(sampleImage(6, 8, iccChunk(icc)),
                  throughLcms(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()))), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SrgbByProfile,
    testing::Values(
        SrgbProfileCase{"ShippedSrgbProfile", [] { return iccFile("sRGB.icc"); }, true},
        SrgbProfileCase{"LcmsOwnSrgbProfile", [] { return savedProfile(cmsCreate_sRGBProfile()); },
                        true},
        SrgbProfileCase{"SrgbPrimariesAndCurve",
                        [] { return madeProfile(kSrgbPrimaries, srgbCurve()); }, true},
        SrgbProfileCase{"RedColorantMoved",
                        [] { return withColorant(iccFile("sRGB.icc"), "rXYZ", 0.002); }, false},
        SrgbProfileCase{
            "GreenPrimaryMoved",
            [] {
              return madeProfile({{0.64, 0.33, 1}, {0.30, 0.602, 1}, {0.15, 0.06, 1}}, srgbCurve());
            },
            false},
        SrgbProfileCase{"SrgbPrimariesGamma22",
                        [] { return madeProfile(kSrgbPrimaries, cmsBuildGamma(nullptr, 2.2)); },
                        false},
        SrgbProfileCase{"AdobeRgb", [] { return iccFile("compatibleWithAdobeRGB1998.icc"); },
                        false}),
    [](const auto& info) { return info.param.name; });

// The conversion an image of `channels` bytes a pixel tagged with `icc` gets; null for one
// read as sRGB.
platform::graphics::ToSRGBRef conversionFor(const std::string& icc, bool grey, int channels) {
  const std::string chunk = iccChunk(icc);  // length, type, data, CRC
  namespace png = platform::graphics::png;
  platform::graphics::PngColour chunks;
  chunks.iccp = png::Chunk{png::kICCP, uint32_t(chunk.size() - 12),
                           reinterpret_cast<const uint8_t*>(chunk.data()) + 8};
  platform::graphics::ImageColour colour = platform::graphics::imageColour(chunks, grey, channels);
  EXPECT_TRUE(colour.space);
  return colour.toSRGB;
}

// Pixels of `channels` bytes: every red and green level, each pair with 16 blue levels that
// vary with it, so that every level of every channel meets many others; alpha varies too.
std::vector<uint8_t> lattice(int channels) {
  std::vector<uint8_t> px;
  for (unsigned r = 0; r < 256; ++r)
    for (unsigned g = 0; g < 256; ++g)
      for (unsigned k = 0; k < 16; ++k) {
        px.insert(px.end(),
                  {uint8_t(r), uint8_t(g), uint8_t(std::min(255u, k * 17 + (r + g) % 17))});
        if (channels == 4) px.push_back(uint8_t(r * 7 + k));
      }
  return px;
}

// Converting as drawing does, against lcms2's 8-bit transform from the same profile (how every
// tagged image was drawn before our own loops): within a level, alpha copied.
void expectLikeLcms(const std::string& icc, int channels) {
  const std::vector<uint8_t> src = lattice(channels);
  const size_t count = src.size() / size_t(channels);
  std::vector<uint8_t> ours(count * 4), theirs(count * 4);
  platform::graphics::ToSRGBRef conversion = conversionFor(icc, false, channels);
  if (conversion) conversion->convert(src.data(), ours.data(), count);
  for (size_t i = 0; !conversion && i < count; ++i)
    for (int c = 0; c < 4; ++c)
      ours[i * 4 + c] = c == 3 ? (channels == 4 ? src[i * 4 + 3] : 255)
                               : src[i * size_t(channels) + 2 - size_t(c)];

  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(source, channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8, srgb,
                                       TYPE_BGRA_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_TRUE(t);
  cmsDoTransform(t, src.data(), theirs.data(), cmsUInt32Number(count));
  cmsDeleteTransform(t);
  cmsCloseProfile(source);
  cmsCloseProfile(srgb);

  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(ours[i * 4 + 3], channels == 4 ? src[i * 4 + 3] : 255) << "pixel " << i;
    for (int c = 0; c < 3; ++c) {
      const int diff = std::abs(int(ours[i * 4 + c]) - int(theirs[i * 4 + c]));
      if (diff > worst) worst = diff, worstAt = i;
    }
  }
  const uint8_t* at = &src[worstAt * size_t(channels)];
  EXPECT_LE(worst, 1) << "at " << int(at[0]) << " " << int(at[1]) << " " << int(at[2]);
}

class ProfileLikeLcms : public testing::TestWithParam<std::string> {};

TEST_P(ProfileLikeLcms, WithinALevelWithAndWithoutAlpha) {
  expectLikeLcms(iccFile(GetParam()), 4);
  expectLikeLcms(iccFile(GetParam()), 3);
}

INSTANTIATE_TEST_SUITE_P(RgbProfiles, ProfileLikeLcms,
                         testing::Values("sRGB.icc", "compatibleWithAdobeRGB1998.icc",
                                         "LStar-RGB.icc", "CineonLog_M.icc",
                                         "CineonLog_M_Knee_30.icc"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           name.erase(std::remove_if(name.begin(), name.end(),
                                                     [](char c) { return !std::isalnum(c); }),
                                      name.end());
                           return name;
                         });

// A profile whose lookup table disagrees with its colorants: lcms2 follows the table, and so
// must drawing.
TEST(LikeLcms, LookupTableOverColorants) {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &kSrgbPrimaries, curves);
  // Corners of the RGB cube to PCS XYZ (1.0 is 0x8000): a gamut of its own, D50 white kept.
  const cmsUInt16Number corners[8][3] = {{0, 0, 0},
                                         {0x0800, 0x0400, 0x5000},
                                         {0x2000, 0x5000, 0x0800},
                                         {0x2800, 0x5400, 0x5800},
                                         {0x5000, 0x2400, 0x0100},
                                         {0x5800, 0x2800, 0x5100},
                                         {0x7000, 0x7400, 0x0900},
                                         {0x7b6b, 0x8000, 0x6996}};
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 3, 3, &corners[0][0]));
  // Profiles store such a table as curves, a grid and curves again.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  ASSERT_TRUE(cmsWriteTag(profile, cmsSigAToB0Tag, lut));
  cmsPipelineFree(lut);
  cmsFreeToneCurve(gamma);
  const std::string icc = savedProfile(profile);
  expectLikeLcms(icc, 4);
  expectLikeLcms(icc, 3);
}

// Grey profiles, drawn through a table of every grey: exactly what lcms2 makes of each pixel.
TEST(LikeLcms, GreyProfilesExactly) {
  for (std::string name : {"Gray.icc", "Gray-CIE_L.icc"}) {
    const std::string icc = iccFile(name);
    std::vector<uint8_t> src;
    for (unsigned v = 0; v < 256; ++v)
      src.insert(src.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(255 - v)});
    std::vector<uint8_t> ours(src.size()), theirs(src.size());
    platform::graphics::ToSRGBRef conversion = conversionFor(icc, true, 4);
    ASSERT_TRUE(conversion) << name;
    conversion->convert(src.data(), ours.data(), 256);
    cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(
        source, COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3), srgb,
        TYPE_BGRA_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_GRIDPOINTS(255));
    ASSERT_TRUE(t) << name;
    cmsDoTransform(t, src.data(), theirs.data(), 256);
    cmsDeleteTransform(t);
    cmsCloseProfile(source);
    cmsCloseProfile(srgb);
    for (size_t i = 0; i < 256; ++i) {
      theirs[i * 4 + 3] = src[i * 4 + 3];
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(ours[i * 4 + c], theirs[i * 4 + c]) << name << ", grey " << i;
    }
  }
}

// The vector loops and the portable one agree byte for byte, on every row length's tail.
TEST(Conversion, SameBytesAtEverySimdLevel) {
  using platform::graphics::Simd;
  std::array<std::array<float, 256>, 3> linear;
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) linear[c][v] = float(std::pow(v / 255.0, 2.2 + 0.1 * c));
  const std::array<std::array<double, 3>, 3> matrix = {
      {{1.3983, -0.3983, 0.0}, {0.0, 1.0, 0.0}, {0.0, -0.0429, 1.0429}}};
  for (int channels : {3, 4}) {
    const std::vector<uint8_t> src = lattice(channels);
    auto portable = platform::graphics::matrixShaperToSRGB(linear, matrix, channels, Simd::none);
    auto best = platform::graphics::matrixShaperToSRGB(linear, matrix, channels, Simd::best);
    ASSERT_TRUE(portable && best);
    for (size_t count :
         {size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), src.size() / size_t(channels)}) {
      std::vector<uint8_t> a(count * 4), b(count * 4);
      portable->convert(src.data(), a.data(), count);
      best->convert(src.data(), b.data(), count);
      ASSERT_EQ(a, b) << channels << " channels, " << count << " pixels";
    }
  }
}

// Frames that carry the same profile share one conversion, made once even when they meet it on
// several threads at once; another profile has its own.
TEST(Conversion, OnePerDistinctProfile) {
  // A profile no other test has used: Adobe RGB's with a byte of the padding after its last tag
  // changed.
  std::string adobe = iccFile("compatibleWithAdobeRGB1998.icc");
  adobe[adobe.size() - 1] ^= 1;
  const std::string lstar = iccFile("LStar-RGB.icc");
  constexpr int kThreads = 8;
  std::vector<platform::graphics::ImageRef> images(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      test::PngRecipe recipe = sampleImage(6, 8, iccChunk(adobe));
      recipe.samples[0] = uint8_t(i);  // frames of their own
      const std::string png = test::makePng(recipe);
      start.arrive_and_wait();
      images[i] = test::decodePng(png);
    });
  for (std::thread& t : threads) t.join();
  platform::graphics::ImageRef other = test::decodePng(
      test::makePng(sampleImage(6, 8, iccChunk(lstar))));
  ASSERT_TRUE(other && other->impl().toSRGB);
  for (const auto& image : images) {
    ASSERT_TRUE(image && image->impl().toSRGB);
    EXPECT_EQ(image->impl().toSRGB, images[0]->impl().toSRGB);
    EXPECT_EQ(image->colorSpace(), images[0]->colorSpace());
  }
  EXPECT_NE(other->impl().toSRGB, images[0]->impl().toSRGB);
}

}  // namespace
