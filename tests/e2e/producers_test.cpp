// PNG streams from producers no one here wrote (ImageMagick, Pillow, the ffmpeg command line,
// cairo, rsvg-convert), encoded in both formats and judged by ffmpeg's decoders against the
// source as a colour-managed reader sees it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <lcms2.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 64, kHeight = 48, kFrames = 3;

// Runs `script` with bash in `dir`, stopping at the first failing command of a pipeline too.
test::Outcome runIn(const fs::path& dir, const std::string& script) {
  return test::run({"bash", "-c", "set -eo pipefail; cd \"$0\"; " + script, dir.string()});
}

// ImageMagick, three frames: a translucent gradient with a moving disc and a hard line, written
// with `output` (options and the PNG flavour, e.g. "PNG32:-").
std::string imageMagick(const std::string& output) {
  return "for i in 0 1 2; do convert -size 64x48 gradient:'#ff000020'-'#0040ffff'"
         " -fill '#20c040a0' -draw \"circle $((20+i*8)),24 $((20+i*8)),10\""
         " -fill white -draw \"line 0,$((i*5)) 63,47\" " +
         output + "; done";
}

// Pillow, three frames: translucent stripes, a disc and a sharp square, saved by `save`, a Python
// statement on the RGBA image `im` that writes one PNG to standard output.
std::string pillow(const std::string& save) {
  return "/usr/bin/python3 - <<'EOF'\n"
         "import sys\n"
         "from PIL import Image, ImageDraw\n"
         "out = sys.stdout.buffer\n"
         "for k in range(3):\n"
         "    im = Image.new('RGBA', (64, 48))\n"
         "    d = ImageDraw.Draw(im)\n"
         "    for x in range(64):\n"
         "        d.line([(x, 0), (x, 47)], fill=(x * 4, 90 + k * 40, 255 - x * 4, 40 + x * 3))\n"
         "    d.ellipse([8 + k * 6, 10, 36 + k * 6, 38], fill=(250, 220, 30, 255))\n"
         "    d.rectangle([44, 4 + k * 4, 58, 18 + k * 4], fill=(10, 10, 10, 160))\n"
         "    " +
         save +
         "\n"
         "EOF";
}

// The ffmpeg command line, three frames of its test picture written by its PNG encoder.
std::string ffmpeg(const std::string& input, const std::string& options) {
  return "ffmpeg -v error -f lavfi -i \"" + input + "\" -frames:v 3 " + options +
         " -f image2pipe -c:v png -";
}
const std::string kTestPicture = "testsrc2=s=64x48:r=24";

const std::string kCairo = R"(/usr/bin/python3 - <<'EOF'
import math, sys
import cairo
for k in range(3):
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, 64, 48)
    c = cairo.Context(s)
    g = cairo.LinearGradient(0, 0, 64, 0)
    g.add_color_stop_rgba(0, 1, 0.2, 0, 1)
    g.add_color_stop_rgba(1, 0, 0.3, 1, 0.2)
    c.set_source(g)
    c.paint()
    c.set_source_rgba(0.1, 0.8, 0.3, 0.6)
    c.arc(20 + k * 8, 24, 14, 0, 2 * math.pi)
    c.fill()
    c.set_source_rgba(1, 1, 1, 1)
    c.set_line_width(1.5)
    c.move_to(0, k * 5)
    c.line_to(64, 48)
    c.stroke()
    s.write_to_png(sys.stdout.buffer)
EOF)";

const std::string kRsvg = R"sh(for k in 0 1 2; do
  cat <<EOF | rsvg-convert -w 64 -h 48
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">
  <defs><radialGradient id="g"><stop offset="0" stop-color="#ffd000"/>
    <stop offset="1" stop-color="#0030ff" stop-opacity="0.1"/></radialGradient></defs>
  <rect width="64" height="48" fill="url(#g)"/>
  <circle cx="$((16 + k * 10))" cy="24" r="11" fill="#e02060" fill-opacity="0.7"/>
  <text x="2" y="44" font-size="12" fill="#ffffff">Qk$k</text>
</svg>
EOF
done)sh";

const std::string kAdobeRgb = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
const std::string kSrgb = "/usr/share/color/icc/sRGB.icc";

struct ProducerCase {
  std::string name;
  std::string command;  // writes the frames, one PNG after another, to standard output
  std::string profile;  // the ICC profile the frames embed; empty where they are sRGB
};

void PrintTo(const ProducerCase& c, std::ostream* os) { *os << c.name; }

// Straight 8-bit RGBA, frame after frame.
using Pixels = std::vector<uint8_t>;

// The stream's pixels as its files store them, decoded by ffmpeg (which applies no colour
// chunk), 16-bit samples rounded to 8 bits. ffmpeg's scaler widens 8-bit samples to 16 bits
// inexactly, so those are converted at their own depth.
Pixels storedPixels(const fs::path& stream) {
  const bool sixteen = uint8_t(test::readFile(stream).at(24)) == 16;  // the first IHDR's bit depth
  test::Outcome o = test::run({"ffmpeg", "-v", "error", "-f", "png_pipe", "-i", stream.string(),
                               "-f", "rawvideo", "-pix_fmt", sixteen ? "rgba64le" : "rgba", "-"});
  if (o.status != 0) throw std::runtime_error("ffmpeg failed: " + o.err);
  if (!sixteen) return Pixels(o.out.begin(), o.out.end());
  Pixels pixels(o.out.size() / 2);
  for (size_t i = 0; i < pixels.size(); ++i) {
    unsigned v = uint8_t(o.out[2 * i]) | uint8_t(o.out[2 * i + 1]) << 8;
    pixels[i] = uint8_t((v * 255 + 32767) / 65535);
  }
  return pixels;
}

// Colours from the ICC profile at `path` to sRGB, as lcms2 computes them in double precision
// with relative colorimetric rendering; alpha kept.
void toSrgb(Pixels& pixels, const std::string& path) {
  std::unique_ptr<void, decltype(&cmsCloseProfile)> source(
      cmsOpenProfileFromFile(path.c_str(), "r"), cmsCloseProfile);
  std::unique_ptr<void, decltype(&cmsCloseProfile)> srgb(cmsCreate_sRGBProfile(), cmsCloseProfile);
  ASSERT_TRUE(source && srgb);
  std::unique_ptr<void, decltype(&cmsDeleteTransform)> transform(
      cmsCreateTransform(source.get(), TYPE_RGB_DBL, srgb.get(), TYPE_RGB_DBL,
                         INTENT_RELATIVE_COLORIMETRIC, 0),
      cmsDeleteTransform);
  ASSERT_TRUE(transform);
  for (size_t p = 0; p < pixels.size(); p += 4) {
    double in[3] = {pixels[p] / 255.0, pixels[p + 1] / 255.0, pixels[p + 2] / 255.0}, out[3];
    cmsDoTransform(transform.get(), in, out, 1);
    for (int ch = 0; ch < 3; ++ch)
      pixels[p + ch] = uint8_t(std::lround(std::clamp(out[ch], 0.0, 1.0) * 255));
  }
}

// How far a decoded movie lies from the source, in 8-bit levels: colour premultiplied (as seen
// over black, which is how H.264 stores it), and alpha.
struct Error {
  std::array<double, 4> worst{};  // R, G, B, A: the largest absolute difference
  double psnr = 0;                // over the three colour channels
  double lumaPsnr = 0;            // over BT.709 Y' of the colours
  double worstFrameMean = 0;      // the largest difference of one channel's mean over a frame
};

double psnr(double squares, double count) {
  return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / squares);
}

Error compare(const Pixels& source, const std::string& decoded, int decodedChannels) {
  Error e;
  constexpr size_t kFramePixels = size_t{kWidth} * kHeight;
  const size_t pixels = source.size() / 4;
  double squares = 0, lumaSquares = 0;
  std::array<double, 3> frameSum{};
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* s = &source[p * 4];
    const auto* d = reinterpret_cast<const uint8_t*>(decoded.data()) + p * decodedChannels;
    const double alpha = decodedChannels == 4 ? d[3] : 255;
    std::array<double, 3> diff;
    for (int ch = 0; ch < 3; ++ch) {
      diff[ch] = d[ch] * alpha / 255 - s[ch] * s[3] / 255.0;
      e.worst[ch] = std::max(e.worst[ch], std::abs(diff[ch]));
      squares += diff[ch] * diff[ch];
      frameSum[ch] += diff[ch];
    }
    lumaSquares += std::pow(0.2126 * diff[0] + 0.7152 * diff[1] + 0.0722 * diff[2], 2);
    if (decodedChannels == 4) e.worst[3] = std::max(e.worst[3], std::abs(alpha - s[3]));
    if ((p + 1) % kFramePixels == 0)
      for (double& sum : frameSum) {
        e.worstFrameMean = std::max(e.worstFrameMean, std::abs(sum) / kFramePixels);
        sum = 0;
      }
  }
  e.psnr = psnr(squares, double(pixels * 3));
  e.lumaPsnr = psnr(lumaSquares, double(pixels));
  return e;
}

class Producers : public testing::TestWithParam<ProducerCase> {};

// ProRes keeps every pixel's colour and alpha to within a few levels. H.264 halves the chroma
// resolution, which on these small, sharp, saturated pictures moves single pixels by up to 200
// levels at colour edges, so it is judged by its luma and by each frame's mean colour, which
// 4:2:0 keeps. The figures are printed for the record.
TEST_P(Producers, BothFormatsShowWhatTheSourceShows) {
  const ProducerCase& c = GetParam();
  test::ScratchDir dir;
  test::Outcome made = runIn(dir.path(), "{\n" + c.command + "\n} > stream");
  ASSERT_EQ(made.status, 0) << made.err;
  Pixels source = storedPixels(dir / "stream");
  ASSERT_EQ(source.size(), size_t{kWidth} * kHeight * 4 * kFrames);
  if (!c.profile.empty()) toSrgb(source, c.profile);

  struct Format {
    std::string name, file, decodedAs;
    int channels;
  };
  for (const Format& f :
       {Format{"prores4444", "clip.mov", "rgba", 4}, Format{"h264", "clip.mp4", "rgb24", 3}}) {
    test::Outcome o = test::runTool({"--format", f.name, "--out", (dir / f.file).string()},
                                    {test::readFile(dir / "stream")});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.err, "");
    std::string decoded = test::decode(dir / f.file, f.decodedAs);
    ASSERT_EQ(decoded.size(), source.size() / 4 * f.channels) << f.name;
    Error e = compare(source, decoded, f.channels);
    std::printf(
        "%-22s %-10s max |diff| R %.1f G %.1f B %.1f A %.0f; PSNR %.1f dB, of Y' %.1f dB; "
        "frame mean within %.1f\n",
        c.name.c_str(), f.name.c_str(), e.worst[0], e.worst[1], e.worst[2], e.worst[3], e.psnr,
        e.lumaPsnr, e.worstFrameMean);
    if (f.channels == 4) {
      EXPECT_LE(*std::max_element(e.worst.begin(), e.worst.begin() + 3), 3.0) << f.name;
      EXPECT_LE(e.worst[3], 1.0) << f.name;
      EXPECT_GE(e.psnr, 50.0) << f.name;
    } else {
      EXPECT_GE(e.lumaPsnr, 32.0) << f.name;
      EXPECT_LE(e.worstFrameMean, 5.0) << f.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Producers,
    testing::Values(
        ProducerCase{"ImageMagickRgba", imageMagick("PNG32:-"), ""},
        ProducerCase{"ImageMagickPng8Trns",
                     "for i in 0 1 2; do convert -size 64x48 xc:none"
                     " -fill '#e03010' -draw \"circle $((20+i*8)),24 $((20+i*8)),10\""
                     " -fill '#1080f0' -draw \"rectangle 4,4 $((30+i*4)),12\""
                     " -fill '#30c040' -draw \"polygon 40,40 60,$((20+i*6)) 50,47\" PNG8:-; done",
                     ""},
        ProducerCase{"ImageMagick16Bit", imageMagick("-depth 16 PNG64:-"), ""},
        ProducerCase{"ImageMagickGrey", imageMagick("-colorspace Gray -alpha off -depth 8 PNG:-"),
                     ""},
        ProducerCase{"ImageMagickInterlaced", imageMagick("-interlace PNG PNG32:-"), ""},
        ProducerCase{
            "PillowIccProfile",
            pillow("im.save(out, 'PNG', icc_profile=open('" + kAdobeRgb + "', 'rb').read())"),
            kAdobeRgb},
        ProducerCase{"PillowSrgbProfile",
                     pillow("im.save(out, 'PNG', icc_profile=open('" + kSrgb + "', 'rb').read())"),
                     kSrgb},
        ProducerCase{"PillowPaletteTrns", pillow("im.quantize(24).save(out, 'PNG')"), ""},
        ProducerCase{"PillowGreyAlpha", pillow("im.convert('LA').save(out, 'PNG')"), ""},
        ProducerCase{"Pillow1Bit", pillow("im.convert('1').save(out, 'PNG')"), ""},
        ProducerCase{"FfmpegRgb24", ffmpeg(kTestPicture, "-pix_fmt rgb24"), ""},
        ProducerCase{
            "FfmpegRgba",
            ffmpeg(kTestPicture + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='4*X'",
                   "-pix_fmt rgba"),
            ""},
        // Scaled in 16 bits, so that samples fall between 8-bit levels.
        ProducerCase{
            "FfmpegRgb48be",
            ffmpeg("testsrc2=s=256x192:r=24,format=rgb48be,scale=64:48", "-pix_fmt rgb48be"), ""},
        ProducerCase{"FfmpegPal8", ffmpeg(kTestPicture, "-pix_fmt pal8"), ""},
        ProducerCase{"FfmpegGray", ffmpeg(kTestPicture, "-pix_fmt gray"), ""},
        ProducerCase{"Cairo", kCairo, ""}, ProducerCase{"RsvgConvert", kRsvg, ""}),
    [](const auto& info) { return info.param.name; });

// ImageMagick tags sRGB with gAMA 0.45455 and sRGB's cHRM, and no sRGB chunk: every grey level
// of its ramp comes back where it was, shadows included.
TEST(ImageMagick, GreyRampKeepsItsValues) {
  test::ScratchDir dir;
  test::Outcome made = runIn(dir.path(),
                             "convert -size 256x8 xc: -fx 'i/(w-1)' -depth 8 PNG24:- > stream");
  ASSERT_EQ(made.status, 0) << made.err;
  Pixels source = storedPixels(dir / "stream");
  ASSERT_EQ(source.size(), size_t{256} * 8 * 4);
  std::set<uint8_t> levels;
  for (size_t p = 0; p < source.size(); p += 4) levels.insert(source[p]);
  ASSERT_EQ(levels.size(), 256u) << "a ramp through every level";
  for (std::string format : {"prores4444", "h264"}) {
    auto out = dir / ("ramp-" + format);
    test::Outcome o = test::runTool({"--format", format, "--out", out.string()},
                                    {test::readFile(dir / "stream")});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string rgb = test::decode(out, "rgb24");
    ASSERT_EQ(rgb.size(), source.size() / 4 * 3);
    int worst = 0, worstLevel = 0;
    for (size_t p = 0; p < source.size() / 4; ++p)
      for (int ch = 0; ch < 3; ++ch) {
        int diff = std::abs(int(uint8_t(rgb[p * 3 + ch])) - int(source[p * 4 + ch]));
        if (diff > worst) worst = diff, worstLevel = source[p * 4 + ch];
      }
    std::printf("grey ramp %-10s max |diff| %d, at level %d\n", format.c_str(), worst, worstLevel);
    EXPECT_LE(worst, 2) << format << ", at level " << worstLevel;
  }
}

}  // namespace
