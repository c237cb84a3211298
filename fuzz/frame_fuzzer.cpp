// Arbitrary bytes as one frame, for each format, down the road the encoding run takes: the
// image source and its first image, the size check against the run's first frame, and
// pixelBuffer drawing into a buffer from a real writer's pool. A frame of another size than
// the last begins a new run, with a writer session of its own. The buffer handed back must be
// what drawing over transparent black can give: no colour where alpha is 0, and in the
// premultiplied H.264 buffers no colour byte above its alpha.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "encode/frame_conversion.h"
#include "encode/writer_session.h"
#include "fuzz/failure.h"
#include "fuzz/png_variants.h"
#include "platform/graphics/image_source.h"
#include "tests/graphics/graphics_test_util.h"

using namespace run;

namespace {

namespace graphics = platform::graphics;
namespace media = platform::media;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "frame_fuzzer: %s\n", what);
  std::abort();
}

// Frames above this many pixels are passed over: a writer and a pool buffer at the 2^28 pixels
// the image source allows would take gigabytes per input, and the few largest frames would
// take most of the run's time. The refusal above 2^28 pixels is tested on its own, and the
// decoders target, which has no such bound, takes the decoder's routes for larger images.
constexpr uint64_t kMaxFramePixels = uint64_t(1) << 18;

uint64_t declaredPixels(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 24 || std::memcmp(&bytes[12], "IHDR", 4) != 0) return 0;
  return uint64_t(fuzz::be32(&bytes[16])) * fuzz::be32(&bytes[20]);
}

// One format's run: the writer session its first frame started, kept while frames keep that
// size. No writer when start refused the size.
struct Run {
  std::string format;
  std::filesystem::path file;
  bool begun = false;
  int64_t width = 0, height = 0;
  std::shared_ptr<media::AssetWriter> writer;
  std::shared_ptr<media::AssetWriterInput> input;
  std::shared_ptr<media::PixelBufferAdaptor> adaptor;
};

// The run state holds one run at a time, only while the tool's code works on it.
void enter(const Run& run) {
  format = run.format;
  outPath = run.file.string();
  width = run.width;
  height = run.height;
  writer = run.writer;
  input = run.input;
  adaptor = run.adaptor;
}

void leave() {
  writer.reset();
  input.reset();
  adaptor.reset();
}

void begin(Run& run, int64_t frameWidth, int64_t frameHeight) {
  run.writer.reset();  // an unfinished writer stops its thread when dropped
  run.input.reset();
  run.adaptor.reset();
  run.begun = true;
  run.width = frameWidth;
  run.height = frameHeight;
  enter(run);
  try {
    start(frameWidth, frameHeight);
    run.writer = writer;
    run.input = input;
    run.adaptor = adaptor;
  } catch (const fuzz::Failure&) {
    // The writer refused this size (x264 takes no odd sides): the run ends here, as the tool's.
  }
  leave();
}

void checkDrawn(platform::video::PixelBuffer& buffer, bool premultiplied) {
  std::vector<uint8_t> bgra = test::packedRows(buffer);
  for (size_t at = 0; at < bgra.size(); at += 4) {
    uint8_t a = bgra[at + 3];
    for (int c = 0; c < 3; ++c) {
      require(a != 0 || bgra[at + c] == 0, "colour under alpha 0");
      require(!premultiplied || bgra[at + c] <= a, "a premultiplied colour byte above its alpha");
    }
  }
}

// The image source's first image of the bytes, or null where the run would stop with "is not
// a readable PNG".
graphics::ImageRef decoded(const std::vector<uint8_t>& bytes) {
  if (declaredPixels(bytes) > kMaxFramePixels) return nullptr;
  auto source = graphics::ImageSource::createWithData(
      std::make_shared<const std::vector<uint8_t>>(bytes));
  graphics::ImageRef image = source ? source->createImageAtIndex(0) : nullptr;
  require(!image || (image->width() > 0 && image->height() > 0), "an image without pixels");
  return image;
}

void frame(const graphics::ImageRef& image, Run& run) {
  if (!run.begun || image->width() != run.width || image->height() != run.height)
    begin(run, image->width(), image->height());
  if (!run.writer) return;
  enter(run);
  platform::video::PixelBufferRef buffer;
  try {
    buffer = pixelBuffer(*image, width, height);
  } catch (const fuzz::Failure& failure) {
    std::fprintf(stderr, "frame_fuzzer: pixelBuffer failed: %s\n", failure.message.c_str());
    std::abort();
  }
  leave();
  require(buffer && buffer->width() == run.width && buffer->height() == run.height,
          "no buffer of the frame's size");
  checkDrawn(*buffer, run.format == "h264");
}

std::vector<Run>& runs() {
  // Never destroyed: writers are dropped by begin() alone, never by exit's destructors.
  static auto* all = [] {
    colour = media::ColorProperties{};
    srgb = graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB);
    require(srgb != nullptr, "no sRGB colour space");
    rounded = 24;
    std::string dir =
        (std::filesystem::temp_directory_path() / "quilbo-frame-fuzzer-XXXXXX").string();
    require(mkdtemp(dir.data()) != nullptr, "mkdtemp");
    static std::filesystem::path scratch = dir;
    std::atexit([] { std::filesystem::remove_all(scratch); });
    auto* made = new std::vector<Run>(2);
    (*made)[0].format = "prores4444", (*made)[0].file = scratch / "frame.mov";
    (*made)[1].format = "h264", (*made)[1].file = scratch / "frame.mp4";
    return made;
  }();
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& bytes : fuzz::withMatchingCrcs(data, size))
    // Decoded once for both formats: decoding takes most of the time of an input.
    if (graphics::ImageRef image = decoded(bytes))
      for (Run& run : runs()) frame(image, run);
  return 0;
}
