// Main-thread cost of one 1080p frame: PNG decoding on both paths, drawing, the straight-alpha
// pass, each beside a plain memcpy of the frame. Median milliseconds over repeated runs on the
// same frames; run it on an idle machine. The fast path is timed on each of its routes
// (platform/graphics/png_inflate.h), whatever its rule would pick for these frames: pin the
// program to idle cores (taskset -c N-M) for the shared one to have its stretches on cores of
// their own.
//
//   build/bench/decode_bench [runs]

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "encode/frame_conversion.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/png_decode.h"
#include "platform/video/pixel_buffer.h"

namespace {

using namespace platform;
namespace png = platform::graphics::png;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

using bench::median;
using bench::ms;

// Medians of two tasks timed in turn, so that both meet the same load on a shared machine.
std::pair<double, double> medianPair(int runs, const std::function<void()>& setup,
                                     const std::function<void()>& work,
                                     const std::function<void()>& reference) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    setup();
    a.push_back(ms(work));
    b.push_back(ms(reference));
  }
  return {median(a), median(b)};
}

// What a renderer writes: smooth gradients and flat shapes, opaque but for a soft-edged
// translucent band. Photo-like: the same under a random landscape of soft detail (a coarse
// random grid, bilinearly interpolated, per channel) and grain of +-`grain` levels. White
// noise of +-20 with no detail is the worst case for inflate.
std::vector<uint8_t> frame(int grain, bool detail) {
  std::mt19937 random(1);
  constexpr uint32_t cell = 24, gw = kWidth / cell + 2, gh = kHeight / cell + 2;
  std::vector<int> grid(gw * gh * 3);
  for (int& v : grid) v = int(random() % 81) - 40;
  std::vector<uint8_t> rgba(kFrameBytes);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = rgba.data() + (size_t(y) * kWidth + x) * 4;
      int dx = int(x) - 960, dy = int(y) - 540;
      int c[3] = {int(x * 255 / kWidth), int(y * 255 / kHeight),
                  std::min(255, (dx * dx + dy * dy) / 3000)};
      if ((x / 240 + y / 180) % 5 == 0) c[0] = c[1] = c[2] = 40;
      int a = y > 900 ? std::max(0, 255 - int(y - 900) * 2) : 255;
      for (int k = 0; k < 3; ++k) {
        if (detail) {
          uint32_t gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
          auto at = [&](uint32_t i, uint32_t j) { return grid[((j * gw) + i) * 3 + k]; };
          int top = at(gx, gy) * int(cell - fx) + at(gx + 1, gy) * int(fx);
          int bottom = at(gx, gy + 1) * int(cell - fx) + at(gx + 1, gy + 1) * int(fx);
          c[k] += (top * int(cell - fy) + bottom * int(fy)) / int(cell * cell);
        }
        if (grain) c[k] += int(random() % unsigned(2 * grain + 1)) - grain;
        p[k] = uint8_t(std::clamp(c[k], 0, 255));
      }
      p[3] = uint8_t(a);
    }
  return rgba;
}

// libpng's writer with its default (adaptive) filter choice, as most renderers use it.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgba, int level) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, rgba.data() + size_t(y) * kWidth * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void report(const char* what, std::pair<double, double> times, const char* against, double target) {
  double ratio = times.first / times.second;
  std::printf("  %-48s %7.2f ms, %-7s %7.2f ms: %5.2f x (target <= %.2f)%s\n", what, times.first,
              against, times.second, ratio, target, ratio <= target ? "" : "  MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes, 2);
  auto copy = [&] { std::memcpy(b.data(), a.data(), kFrameBytes); };
  std::printf("1920x1080 RGBA, median of %d runs\n", runs);

  std::printf("decode (fast path against libpng)\n");
  struct Content {
    const char* name;
    int grain;
    bool detail;
  };
  for (Content content : {Content{"smooth", 0, false}, Content{"photo-like", 2, true},
                          Content{"white noise", 20, false}})
    for (int level : {1, 6}) {
      std::vector<uint8_t> file = encode(frame(content.grain, content.detail), level);
      {
        graphics::ImageRef kept, other;
        png::FastOutcome outcome = png::FastOutcome::notHandled;
        // Each path lets go of its image just before it decodes the next, as in a stream of
        // frames, and so gets its own block back (pixel_memory.h) rather than fresh pages.
        auto times = medianPair(
            runs, [] {},
            [&] { kept.reset(), kept = png::decodeFast(file.data(), file.size(), outcome); },
            [&] { other.reset(), other = png::decodeLibpng(file.data(), file.size()); });
        if (outcome != png::FastOutcome::decoded) {
          std::fprintf(stderr, "the fast path did not take the benchmark frame\n");
          return 1;
        }
        char what[64];
        std::snprintf(what, sizeof what, "%s, zlib level %d (%.1f MB)", content.name, level,
                      double(file.size()) / 1e6);
        report(what, times, "libpng", 0.35);
      }
    }

  auto pool = [] {
    video::PixelBufferAttributes attributes;
    attributes.pixelFormatType = video::kPixelFormatType_32BGRA;
    attributes.width = kWidth;
    attributes.height = kHeight;
    return video::PixelBufferPool::create(attributes);
  }();
  video::PixelBufferRef buffer;
  pool->createPixelBuffer(buffer);
  buffer->lockBaseAddress(video::LockFlags::none);
  auto* base = static_cast<uint8_t*>(buffer->baseAddress());
  const size_t bytesPerRow = buffer->bytesPerRow();
  auto context = graphics::BitmapContext::create(
      base, kWidth, kHeight, 8, bytesPerRow,
      graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB),
      graphics::kBitmapByteOrder32Little | graphics::kImageAlphaPremultipliedFirst);
  const graphics::Rect all{0, 0, kWidth, kHeight};

  std::printf("draw (sRGB RGBA to premultiplied BGRA over the cleared buffer) against memcpy\n");
  png::FastOutcome outcome;
  std::vector<uint8_t> rendered = encode(frame(0, false), 6);
  std::vector<uint8_t> solid = frame(0, false);
  for (size_t i = 3; i < solid.size(); i += 4) solid[i] = 255;
  std::vector<uint8_t> solidFile = encode(solid, 6);
  graphics::ImageRef band = png::decodeFast(rendered.data(), rendered.size(), outcome);
  graphics::ImageRef opaque = png::decodeFast(solidFile.data(), solidFile.size(), outcome);
  report("clear",
         medianPair(
             runs, [] {}, [&] { context->clearRect(all); }, copy),
         "memcpy", 1.5);
  report("draw, rendered frame (translucent band)",
         medianPair(
             runs, [&] { context->clearRect(all); }, [&] { context->drawImage(all, *band); }, copy),
         "memcpy", 1.5);
  report(
      "draw, opaque frame",
      medianPair(
          runs, [&] { context->clearRect(all); }, [&] { context->drawImage(all, *opaque); }, copy),
      "memcpy", 1.5);

  std::printf("straight alpha (in place) against memcpy\n");
  std::mt19937 random(3);
  std::vector<uint8_t> mostlyOpaque(kFrameBytes), translucent(kFrameBytes);
  for (size_t i = 0; i < kFrameBytes; i += 4) {
    bool edge = (i / 4) % kWidth < 96;  // 5% of each row translucent, the rest opaque
    uint8_t alpha = edge ? uint8_t(1 + random() % 254) : 255;
    uint8_t any = uint8_t(1 + random() % 254);
    for (int k = 0; k < 3; ++k) {
      mostlyOpaque[i + k] = uint8_t(random() % (alpha + 1u));
      translucent[i + k] = uint8_t(random() % (any + 1u));
    }
    mostlyOpaque[i + 3] = alpha;
    translucent[i + 3] = any;
  }
  for (auto [name, source, target] : {std::tuple{"mostly opaque frame", &mostlyOpaque, 1.5},
                                      std::tuple{"every pixel translucent", &translucent, 3.0}}) {
    auto restore = [&, source = source] {
      for (uint32_t y = 0; y < kHeight; ++y)
        std::memcpy(base + y * bytesPerRow, source->data() + size_t(y) * kWidth * 4,
                    size_t(kWidth) * 4);
    };
    report(name,
           medianPair(
               runs, restore, [&] { makeStraight(base, bytesPerRow, kWidth, kHeight); }, copy),
           "memcpy", target);
  }
  buffer->unlockBaseAddress(video::LockFlags::none);
  return 0;
}
