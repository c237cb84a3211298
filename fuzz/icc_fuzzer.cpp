// Arbitrary bytes as the ICC profile of a PNG file, as an iCCP chunk's profile is once
// inflated, down the road an image takes: the image source reads the colour chunks and
// builds the conversion to sRGB, and drawing converts the samples. The profile goes with a
// small grey and a small RGBA image in turn, for grey and RGB profiles meet different checks
// and transforms (RGB without alpha differs from RGBA only in the layout lcms2 is told).
// Whatever the profile, the image must decode, and drawn it must keep its alpha, with no
// premultiplied colour byte above it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/png_payloads.h"
#include "platform/graphics/image_source.h"
#include "tests/graphics/graphics_test_util.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "icc_fuzzer: %s\n", what);
  std::abort();
}

constexpr uint32_t kSide = 8;

struct Sample {
  int channels;
  std::vector<uint8_t> ihdr, idat;  // chunk data
  std::vector<uint8_t> alpha;       // of each pixel, row by row
};

// An 8 x 8 image of 8-bit samples, grey (1 channel) or RGBA (4): unfiltered rows of varied
// values.
Sample sample(int channels) {
  const uint8_t colourType = channels == 1 ? 0 : 6;
  Sample s{channels, {0, 0, 0, kSide, 0, 0, 0, kSide, 8, colourType, 0, 0, 0}, {}, {}};
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < kSide; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < kSide * uint32_t(channels); ++x)
      rows.push_back(uint8_t((y * 37 + x * 73) ^ (x << 4)));
    for (uint32_t x = 0; x < kSide; ++x)
      s.alpha.push_back(channels == 4 ? rows[rows.size() - (kSide - x) * 4 + 3] : 255);
  }
  s.idat = fuzz::deflated(rows, fuzz::Deflation{});
  return s;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all{sample(1), sample(4)};
  return all;
}

std::vector<uint8_t> pngWith(const Sample& s, const std::vector<uint8_t>& iccp) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> png(kSignature, kSignature + 8);
  fuzz::appendChunk(png, "IHDR", s.ihdr.data(), s.ihdr.size(), nullptr, 0);
  fuzz::appendChunk(png, "iCCP", iccp.data(), iccp.size(), nullptr, 0);
  fuzz::appendChunk(png, "IDAT", s.idat.data(), s.idat.size(), nullptr, 0);
  fuzz::appendChunk(png, "IEND", nullptr, 0, nullptr, 0);
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Profile name "icc", its NUL, compression method 0, then the profile in stored blocks: the
  // cheapest deflate, as what the target reads is the profile, not the stream.
  std::vector<uint8_t> iccp{'i', 'c', 'c', 0, 0};
  const std::vector<uint8_t> stream = fuzz::deflated({data, data + size}, fuzz::Deflation{0});
  iccp.insert(iccp.end(), stream.begin(), stream.end());
  for (const Sample& s : samples()) {
    auto source = platform::graphics::ImageSource::createWithData(
        std::make_shared<const std::vector<uint8_t>>(pngWith(s, iccp)));
    platform::graphics::ImageRef image = source ? source->createImageAtIndex(0) : nullptr;
    require(image != nullptr, "the image did not decode");
    const std::vector<uint8_t> bgra = test::drawn(*image);
    require(bgra.size() == size_t(kSide) * kSide * 4, "nothing drawn");
    for (size_t at = 0; at < bgra.size(); at += 4) {
      const uint8_t a = bgra[at + 3];
      require(a == s.alpha[at / 4], "the alpha changed");
      for (int c = 0; c < 3; ++c)
        require(bgra[at + c] <= a, "a premultiplied colour byte above its alpha");
    }
  }
  return 0;
}
