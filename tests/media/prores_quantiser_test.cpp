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

namespace {

constexpr int kWidth = 256, kHeight = 144, kFrames = 3, kMaxSample = 1023;

struct Deleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

// Frame k: grain over moving gradients, which makes every slice costly to code, under an alpha
// that is opaque, clear and every level in between.
Ptr<AVFrame> detailedFrame(int k) {
  Ptr<AVFrame> frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUVA444P10LE;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  std::mt19937 grain(k);
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < kHeight; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane]);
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
  frame->pts = k;
  return frame;
}

// The packets of `frames` from prores_ks as the writer opens it, with or without the fixed
// quantiser.
std::vector<Ptr<AVPacket>> encode(const std::vector<Ptr<AVFrame>>& frames, bool fixedQuantiser) {
  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  Ptr<AVCodecContext> context(avcodec_alloc_context3(codec));
  context->width = kWidth;
  context->height = kHeight;
  context->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  context->time_base = {1, 24};
  context->color_range = AVCOL_RANGE_MPEG;
  if (fixedQuantiser) {
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "profile", "4444", 0);
  av_dict_set(&options, "vendor", "apl0", 0);
  av_dict_set(&options, "alpha_bits", "16", 0);
  int opened = avcodec_open2(context.get(), codec, &options);
  av_dict_free(&options);
  std::vector<Ptr<AVPacket>> packets;
  if (opened < 0) return packets;
  auto drain = [&] {
    for (;;) {
      Ptr<AVPacket> packet(av_packet_alloc());
      if (avcodec_receive_packet(context.get(), packet.get()) < 0) return;
      packets.push_back(std::move(packet));
    }
  };
  for (const auto& frame : frames) {
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return {};
    drain();
  }
  avcodec_send_frame(context.get(), nullptr);
  drain();
  return packets;
}

std::vector<Ptr<AVFrame>> decode(const std::vector<Ptr<AVPacket>>& packets) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PRORES);
  Ptr<AVCodecContext> context(avcodec_alloc_context3(codec));
  std::vector<Ptr<AVFrame>> frames;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return frames;
  for (const auto& packet : packets) {
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return {};
    Ptr<AVFrame> frame(av_frame_alloc());
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      frames.push_back(std::move(frame));
      frame.reset(av_frame_alloc());
    }
  }
  return frames;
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
  std::vector<Ptr<AVFrame>> searched = decode(encode(source, false));
  std::vector<Ptr<AVFrame>> fixed = decode(encode(source, true));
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
