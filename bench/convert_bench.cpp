// Writer-thread cost of converting one BGRA frame to the encoders' pictures, at 1080p and 2160p:
// ours in row slices, ours on the calling thread alone (as while the main thread's drawing has
// the slice workers), and libswscale with the settings the writer used before (BT.709, bicubic,
// accurate rounding, full chroma input, slice threads over every CPU) and on one thread. Median
// milliseconds over repeated runs; run it on an idle machine.
//
//   build/bench/convert_bench [runs]

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "platform/media/ycbcr_conversion.h"
#include "platform/video/parallel_rows.h"

namespace {

using namespace platform;

double median(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(bench::ms(work));
  return bench::median(std::move(times));
}

// Keeps the slice workers busy with a job of its own until it goes, so that every other
// caller's passes run on the caller's thread alone.
class BusyWorkers {
 public:
  BusyWorkers()
      : holder_([this] {
          auto wait = [this](size_t, size_t) {
            started_ = true;
            while (!stop_) std::this_thread::yield();
          };
          video::parallelRows(2, 1 << 20, wait);
        }) {
    while (!started_) std::this_thread::yield();
  }
  ~BusyWorkers() {
    stop_ = true;
    holder_.join();
  }

 private:
  std::atomic<bool> started_{false}, stop_{false};
  std::thread holder_;
};

// libswscale as the writer set it up: full-range R'G'B' in, limited-range BT.709 Y'CbCr out.
SwsContext* scaler(int width, int height, AVPixelFormat format, int threads) {
  SwsContext* context = sws_alloc_context();
  av_opt_set_int(context, "srcw", width, 0);
  av_opt_set_int(context, "srch", height, 0);
  av_opt_set_pixel_fmt(context, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(context, "dstw", width, 0);
  av_opt_set_int(context, "dsth", height, 0);
  av_opt_set_pixel_fmt(context, "dst_format", format, 0);
  av_opt_set_int(context, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(context, "threads", threads, 0);
  if (sws_init_context(context, nullptr, nullptr) < 0) return nullptr;
  const int* matrix = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context, matrix, 1, matrix, 0, 0, 1 << 16, 1 << 16);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  av_log_set_level(AV_LOG_QUIET);
  std::printf("BGRA to Y'CbCr, median ms of %d runs\n", runs);
  std::printf("  %-22s %10s %10s %14s %14s\n", "", "ours", "ours 1 thr", "libswscale",
              "libswscale 1");
  for (std::pair<int, int> size : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    const int width = size.first, height = size.second;
    std::mt19937 random(5);
    const size_t bytesPerRow = size_t(width) * 4;
    std::vector<uint8_t> bgra(bytesPerRow * size_t(height));
    for (uint8_t& byte : bgra) byte = uint8_t(random());
    for (AVPixelFormat format : {AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUV420P}) {
      AVFrame* picture = av_frame_alloc();
      picture->format = format;
      picture->width = width;
      picture->height = height;
      if (av_frame_get_buffer(picture, 64) < 0) return 1;
      media::Planes planes;
      for (int k = 0; k < 4; ++k) {
        planes.base[k] = picture->data[k];
        planes.bytesPerRow[k] = picture->linesize[k];
      }
      const media::BGRAPixels pixels{bgra.data(), bytesPerRow, width, height};
      auto ours = [&] {
        if (format == AV_PIX_FMT_YUV420P) media::convertToYCbCr420(pixels, planes);
        else media::convertToYCbCrA444(pixels, planes);
      };
      // Through the slice calls the writer used, the ones that run libswscale's slice threads.
      AVFrame* source = av_frame_alloc();
      source->buf[0] = av_buffer_create(
          bgra.data(), bgra.size(), [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
      source->data[0] = bgra.data();
      source->linesize[0] = int(bytesPerRow);
      source->format = AV_PIX_FMT_BGRA;
      source->width = width;
      source->height = height;
      auto swscale = [&](SwsContext* context) {
        return [&, context] {
          if (sws_frame_start(context, picture, source) < 0 ||
              sws_send_slice(context, 0, height) < 0 || sws_receive_slice(context, 0, height) < 0)
            std::abort();
          sws_frame_end(context);
        };
      };
      SwsContext* threaded = scaler(width, height, format, 0);
      SwsContext* single = scaler(width, height, format, 1);
      if (!threaded || !single) return 1;
      double sliced = median(runs, ours), alone;
      {
        BusyWorkers busy;
        alone = median(runs, ours);
      }
      double before = median(runs, swscale(threaded)), beforeAlone = median(runs, swscale(single));
      char what[48];
      std::snprintf(what, sizeof what, "%dx%d %s", width, height,
                    format == AV_PIX_FMT_YUV420P ? "yuv420p" : "yuva444p10");
      std::printf("  %-22s %10.2f %10.2f %14.2f %14.2f\n", what, sliced, alone, before,
                  beforeAlone);
      sws_freeContext(threaded);
      sws_freeContext(single);
      av_frame_free(&source);
      av_frame_free(&picture);
    }
  }
  return 0;
}
