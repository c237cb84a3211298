// Writer-thread cost of ending every slice's alpha data with its run code, on prores_ks's own
// 2160p frames of five alphas: the walk over the alpha codes of every slice (endAlphaRuns), the
// bytes it adds (appendRunCodes), beside copying the frame and beside the encoder's own time for
// the frame on one thread. Median milliseconds over repeated runs; run it on an idle machine.
//
//   build/bench/alpha_runs_bench [runs]

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "bench/timing.h"
#include "platform/media/prores_alpha_runs.h"
#include "platform/media/prores_frame_header.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

uint32_t hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ v >> 16;
}

struct Alpha {
  const char* name;
  std::function<uint16_t(int x, int y)> sample;  // 10 bits
};

// One frame from prores_ks as the writer opens it, on one thread, and the time it took.
std::vector<uint8_t> encode(const Alpha& alpha, double& ms) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUVA444P10LE;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame, 64) < 0) std::abort();
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < kHeight; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane]);
      for (int x = 0; x < kWidth; ++x)
        row[x] = plane == 3 ? alpha.sample(x, y) : uint16_t(64 + (x * (plane + 1) + y * 3) % 877);
    }
  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = kWidth;
  context->height = kHeight;
  context->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  context->time_base = {1, 24};
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = FF_QP2LAMBDA;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "profile", "4444", 0);
  av_dict_set(&options, "vendor", "apl0", 0);
  av_dict_set(&options, "alpha_bits", "16", 0);
  if (avcodec_open2(context, codec, &options) < 0) std::abort();
  av_dict_free(&options);
  AVPacket* packet = av_packet_alloc();
  ms = bench::ms([&] {
    if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0)
      std::abort();
  });
  std::vector<uint8_t> bytes(packet->data, packet->data + packet->size);
  platform::media::conformFrameHeader(bytes.data(), bytes.size(), {1, 1, 1});
  av_packet_free(&packet);
  avcodec_free_context(&context);
  av_frame_free(&frame);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const Alpha alphas[] = {
      {"opaque", [](int, int) { return uint16_t(1023); }},
      // Across the frame at an angle, in the 256 steps of 8-bit PNG alpha and in 1,024.
      {"gradient, 8 bits",
       [](int x, int y) {
         int level = (x * 4 + y * 3) * 255 / (3839 * 4 + 2159 * 3);
         return uint16_t(level << 2 | level >> 6);
       }},
      {"gradient, 10 bits",
       [](int x, int y) { return uint16_t((x * 4 + y * 3) * 1023 / (3839 * 4 + 2159 * 3)); }},
      {"stripes", [](int x, int) { return uint16_t(x / 37 % 2 ? 1023 : 300); }},
      {"noise", [](int x, int y) { return uint16_t(hash(uint32_t(x + 4096 * y)) & 1023); }},
  };
  const int slices = (kHeight + 15) / 16 * (kWidth / 16 / 8);
  std::printf("3840x2160, %d slices a frame, median ms of %d runs\n", slices, runs);
  std::printf("  %-18s %9s %9s %9s %9s %9s %9s %9s %10s\n", "alpha", "MB", "bits set",
              "bytes added", "walk", "ns/slice", "append", "memcpy", "encoder 1");
  for (const Alpha& alpha : alphas) {
    double encoderMs;
    const std::vector<uint8_t> frame = encode(alpha, encoderMs);
    std::vector<uint8_t> copy, target(frame.size() + size_t(slices));
    std::vector<double> walks, appends, copies;
    size_t grown = 0, unchangedBytes = 0;
    for (int i = 0; i < runs; ++i) {
      copies.push_back(bench::ms([&] { std::memcpy(target.data(), frame.data(), frame.size()); }));
      copy = frame;
      std::optional<std::vector<uint32_t>> slicesToGrow;
      walks.push_back(bench::ms(
          [&] { slicesToGrow = platform::media::endAlphaRuns(copy.data(), copy.size()); }));
      if (!slicesToGrow) std::abort();
      grown = slicesToGrow->size();
      unchangedBytes = 0;
      for (size_t k = 0; k < frame.size(); ++k) unchangedBytes += copy[k] == frame[k];
      copy.resize(frame.size() + grown);
      appends.push_back(bench::ms(
          [&] { platform::media::appendRunCodes(copy.data(), frame.size(), *slicesToGrow); }));
    }
    double walk = bench::median(walks);
    std::printf("  %-18s %9.2f %9zu %9zu %9.3f %9.0f %9.3f %9.3f %10.1f\n", alpha.name,
                double(frame.size()) / 1e6, frame.size() - unchangedBytes, grown, walk,
                walk * 1e6 / slices, bench::median(appends), bench::median(copies), encoderMs);
  }
  return 0;
}
