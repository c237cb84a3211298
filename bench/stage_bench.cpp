// Main-thread cost per frame of a PNG stream, stage by stage, as the frame loop spends it:
// reading (the tool's own splitter, from the stream file as standard input), decoding (an image
// source over the file's bytes and its image), drawing (clear and draw into a frame buffer)
// and, for prores4444, the straight-alpha pass. Median milliseconds over the stream's first
// frames (24 unless told), each stage timed on its own, on one line that run.sh reads:
//
//   build/bench/stage_bench FORMAT STREAM [frames]
//   read 0.93 decode 17.21 draw 0.52 straight 0.88 total 19.54

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "bench/timing.h"
#include "encode/frame_conversion.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/image_source.h"
#include "platform/video/pixel_buffer.h"
#include "pngstream/png_stream.h"

using namespace run;

namespace {

using namespace platform;
using bench::Clock;
using bench::median;
using bench::msSince;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stage_bench FORMAT STREAM [frames]\n");
    return 2;
  }
  const bool straight = std::string(argv[1]) == "prores4444";
  stdinFd = open(argv[2], O_RDONLY);
  if (stdinFd < 0) {
    std::fprintf(stderr, "stage_bench: cannot open %s\n", argv[2]);
    return 1;
  }
  const size_t frames = argc > 3 ? size_t(std::max(1, std::atoi(argv[3]))) : 24;

  std::vector<double> reading, decode, draw, straighten, total;
  std::shared_ptr<video::PixelBufferPool> pool;
  auto srgb = graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB);
  while (decode.size() < frames) {
    auto start = Clock::now();
    auto file = nextPNG();
    if (!file) break;
    auto bytes = sharedPNG(std::move(*file));
    reading.push_back(msSince(start));
    auto decodeStart = Clock::now();
    graphics::ImageRef image;
    if (auto source = graphics::ImageSource::createWithData(bytes))
      image = source->createImageAtIndex(0);
    if (!image) {
      std::fprintf(stderr, "stage_bench: frame %zu is not a readable PNG\n", decode.size() + 1);
      return 1;
    }
    decode.push_back(msSince(decodeStart));
    const auto width = size_t(image->width()), height = size_t(image->height());

    if (!pool) {
      video::PixelBufferAttributes attributes;
      attributes.pixelFormatType = video::kPixelFormatType_32BGRA;
      attributes.width = int64_t(width);
      attributes.height = int64_t(height);
      pool = video::PixelBufferPool::create(attributes);
    }
    video::PixelBufferRef buffer;
    pool->createPixelBuffer(buffer);
    buffer->lockBaseAddress(video::LockFlags::none);
    auto* base = static_cast<uint8_t*>(buffer->baseAddress());
    auto context = graphics::BitmapContext::create(
        base, width, height, 8, buffer->bytesPerRow(), srgb,
        graphics::kBitmapByteOrder32Little | graphics::kImageAlphaPremultipliedFirst);
    const graphics::Rect all{0, 0, double(width), double(height)};
    auto drawStart = Clock::now();
    context->clearRect(all);
    context->drawImage(all, *image);
    draw.push_back(msSince(drawStart));
    auto straightStart = Clock::now();
    if (straight) makeStraight(base, buffer->bytesPerRow(), int64_t(width), int64_t(height));
    straighten.push_back(msSince(straightStart));
    total.push_back(msSince(start));
    buffer->unlockBaseAddress(video::LockFlags::none);
  }
  if (decode.empty()) {
    std::fprintf(stderr, "stage_bench: no PNG file in %s\n", argv[2]);
    return 1;
  }
  std::printf("read %.2f decode %.2f draw %.2f straight %.2f total %.2f\n", median(reading),
              median(decode), median(draw), median(straighten), median(total));
  return 0;
}
