// The writer fixes ProRes 4444's quantiser at 1 instead of letting prores_ks search for one per
// slice. That is only sound while the search, given alpha, settles on 1 anyway: this holds the
// claim against the libavcodec in use by encoding the same detailed, partly transparent frames
// both ways and decoding them with FFmpeg's own ProRes decoder.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "tests/media/prores_codec.h"

namespace {

constexpr int kWidth = 256, kHeight = 144, kFrames = 3, kMaxSample = 1023;

using prores::Ptr;

// Frame k: grain over moving gradients, which makes every slice costly to code, under an alpha
// that is opaque, clear and every level in between.
Ptr<AVFrame> detailedFrame(int k) {
  Ptr<AVFrame> frame = prores::picture(kWidth, kHeight);
  if (!frame) return nullptr;
  std::mt19937 grain(k);
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < kHeight; ++y) {
      uint16_t* row = prores::row(*frame, plane, y);
      for (int x = 0; x < kWidth; ++x) {
        int value;
        if (plane == 3) {
          value = x < kWidth / 4   ? kMaxSample
                  : x < kWidth / 2 ? 0
                                   : (x * 7 + y * 3 + k * 40) % 1024;
        } else {
          int base = plane == 0 ? 64 + (x * 3 + y * 2 + k * 11) % 876
                                : 64 + (x + y * 5 + plane * 100) % 896;
          value = std::clamp(base + int(grain() % 161) - 80, 64, plane == 0 ? 940 : 960);
        }
        row[x] = uint16_t(value);
      }
    }
  return frame;
}

// FFmpeg's decoding of prores_ks's frames of `frames`, coded with or without the writer's fixed
// quantiser.
std::vector<Ptr<AVFrame>> codedAndDecoded(const std::vector<Ptr<AVFrame>>& frames,
                                          bool fixedQuantiser) {
  std::vector<Ptr<AVFrame>> decoded;
  for (const prores::Bytes& frame : prores::encode(frames, {.fixedQuantiser = fixedQuantiser}))
    if (Ptr<AVFrame> picture = prores::decode(frame)) decoded.push_back(std::move(picture));
  return decoded;
}

// Squared differences of one plane's samples, and whether any differ.
struct Difference {
  double squares = 0;
  bool any = false;
};

Difference compare(const AVFrame& a, const AVFrame& b, int plane) {
  Difference d;
  for (int y = 0; y < kHeight; ++y) {
    auto* ra = reinterpret_cast<const uint16_t*>(a.data[plane] + y * a.linesize[plane]);
    auto* rb = reinterpret_cast<const uint16_t*>(b.data[plane] + y * b.linesize[plane]);
    for (int x = 0; x < kWidth; ++x) {
      double e = double(ra[x]) - double(rb[x]);
      d.squares += e * e;
      d.any |= e != 0;
    }
  }
  return d;
}

TEST(ProResQuantiser, FixedAtOneDecodesAsTheEncodersOwnSearch) {
  std::vector<Ptr<AVFrame>> source;
  for (int k = 0; k < kFrames; ++k) {
    source.push_back(detailedFrame(k));
    ASSERT_TRUE(source.back());
  }
  std::vector<Ptr<AVFrame>> searched = codedAndDecoded(source, false);
  std::vector<Ptr<AVFrame>> fixed = codedAndDecoded(source, true);
  ASSERT_EQ(searched.size(), size_t{kFrames});
  ASSERT_EQ(fixed.size(), size_t{kFrames});

  for (int k = 0; k < kFrames; ++k) {
    ASSERT_EQ(fixed[k]->format, AV_PIX_FMT_YUVA444P10LE);
    Difference luma = compare(*searched[k], *fixed[k], 0);
    double mse = luma.squares / (kWidth * kHeight);
    double psnr = mse == 0 ? INFINITY : 10 * std::log10(double(kMaxSample) * kMaxSample / mse);
    EXPECT_GE(psnr, 100.0) << "frame " << k;
    EXPECT_FALSE(compare(*searched[k], *fixed[k], 3).any) << "alpha of frame " << k;
  }
}

}  // namespace
