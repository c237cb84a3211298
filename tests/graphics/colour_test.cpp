// Colour: each way a PNG declares its colours, drawn into sRGB, against lcms2 in double
// precision or the published formula.

#include <gtest/gtest.h>

#include <lcms2.h>
#include <libdeflate.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>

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

double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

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

std::string iccFile(const std::string& name) { return test::readFile("/usr/share/color/icc/" + name); }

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
      if (depth == 16) recipe.samples.insert(recipe.samples.end(), {uint8_t(wide >> 8), uint8_t(wide)});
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
  expectConverted(sampleImage(6, 8, chunk), throughLcms(openIcc("compatibleWithAdobeRGB1998.icc")), 1);
  expectConverted(sampleImage(2, 8, chunk), throughLcms(openIcc("compatibleWithAdobeRGB1998.icc")), 1);
}

TEST(Colour, GreyProfileConvertsGreyImages) {
  expectConverted(sampleImage(0, 8, iccChunk(iccFile("Gray.icc"))), throughLcms(openIcc("Gray.icc"), true), 1);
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
constexpr std::array<uint32_t, 8> kSrgbChrm = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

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
  cmsCIExyYTRIPLE primaries = {{v[2] / 1e5, v[3] / 1e5, 1}, {v[4] / 1e5, v[5] / 1e5, 1}, {v[6] / 1e5, v[7] / 1e5, 1}};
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
                  std::array<uint32_t, 8>{31370, 32800, 64100, 32900, 29900, 60100, 15100, 5900}, true},
        GammaCase{"JustBelowThreshold", 43181, std::nullopt, false},
        GammaCase{"JustAboveThreshold", 47728, std::nullopt, false},
        GammaCase{"OnePointEight", 55556, kSrgbChrm, false},
        GammaCase{"ChromaticitiesOffByMore", 45455,
                  std::array<uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6101}, false},
        GammaCase{"WideGamut", 45455,
                  std::array<uint32_t, 8>{31270, 32900, 70000, 29000, 17000, 79700, 13100, 4600}, false}),
    [](const auto& info) { return info.param.name; });

// cICP code points 12 (P3 primaries, D65) and 13 (sRGB transfer): the published P3-to-sRGB
// matrix for linear light, on colours inside sRGB.
TEST(Colour, DisplayP3FromCicp) {
  Convert p3 = [](Rgb in) {
    const double m[3][3] = {{1.2249, -0.2247, 0.0}, {-0.0420, 1.0419, 0.0}, {-0.0197, -0.0786, 1.0979}};
    Rgb linear{srgbDecode(in[0]), srgbDecode(in[1]), srgbDecode(in[2])}, out;
    for (int r = 0; r < 3; ++r)
      out[r] = srgbEncode(m[r][0] * linear[0] + m[r][1] * linear[1] + m[r][2] * linear[2]);
    return out;
  };
  test::PngRecipe recipe = sampleImage(2, 8, test::chunk("cICP", std::string("\x0c\x0d\x00\x01", 4)));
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
  expectConverted(sampleImage(6, 8, test::chunk("sRGB", std::string(1, '\0')) + gamma), identity(), 0);
  expectConverted(sampleImage(6, 8, adobe + test::chunk("cICP", std::string("\x01\x0d\x00\x01", 4))), identity(), 0);
  // A profile that does not inflate, one for grey on a colour image, a cICP with unknown codes:
  // each is passed over, and gAMA applies.
  const std::string broken = test::chunk("iCCP", std::string("icc\0\0\x78\x9c garbage", 15));
  expectConverted(sampleImage(6, 8, broken + gamma), gammaOne(), 1);
  expectConverted(sampleImage(0, 16, broken + gamma), gammaOne(), 1);  // through libpng
  expectConverted(sampleImage(6, 8, iccChunk(iccFile("Gray.icc")) + gamma), gammaOne(), 1);
  expectConverted(sampleImage(6, 8, test::chunk("cICP", std::string("\x09\x10\x00\x01", 4)) + gamma), gammaOne(), 1);
  // A profile whose colour space or connection space (header bytes 16 and 20) is no ICC code.
  for (size_t field : {16, 20}) {
    std::string odd = iccFile("compatibleWithAdobeRGB1998.icc");
    odd.replace(field, 4, test::be32(0xaeb8bde5));
    expectConverted(sampleImage(6, 8, iccChunk(odd) + gamma), gammaOne(), 1);
  }
}

}  // namespace
