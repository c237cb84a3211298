#include "app/encoding_run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/frames_in_flight.h"
#include "common/process.h"
#include "common/run_state.h"
#include "encode/frame_conversion.h"
#include "encode/writer_session.h"
#include "platform/dispatch/work_queue.h"
#include "platform/graphics/image_source.h"
#include "platform/video/parallel_rows.h"
#include "pngstream/png_stream.h"

using namespace run;

namespace {

namespace dispatch = platform::dispatch;
namespace graphics = platform::graphics;
namespace media = platform::media;
namespace video = platform::video;

// What frames in flight may hold between them, counted at 12 bytes a pixel each: the decoded rows
// and the pixel buffer, 4 bytes a pixel each, and the PNG file, up to about 4 bytes a pixel for
// one that barely compresses. Four frames are let through whatever their size: fewer frames
// decoding at once fall behind the encoder's threads on large, grainy frames.
constexpr uint64_t kBytesInFlight = uint64_t{128} << 20;
constexpr uint64_t kBytesPerPixelInFlight = 12;
constexpr size_t kLeastInFlight = 4;
constexpr size_t kMostInFlight = 16;

// One frame in flight per CPU the process may use, as many as the bytes allow, and four at least
// where there are four CPUs.
size_t framesInFlight() {
  // A declared size is two 32-bit numbers: their product fits, and twelve times it may not.
  const uint64_t pixels = std::max<uint64_t>(uint64_t(width) * uint64_t(height), 1);
  const size_t cpus = video::usableCPUs();
  const size_t fit = size_t(std::clamp<uint64_t>(kBytesInFlight / kBytesPerPixelInFlight / pixels,
                                                 kLeastInFlight, kMostInFlight));
  return std::max<size_t>(1, std::min(cpus, fit));
}

// The image of a frame's bytes, or null where it is not a readable PNG.
graphics::ImageRef decoded(std::shared_ptr<const std::vector<uint8_t>> png) {
  auto source = graphics::ImageSource::createWithData(std::move(png));
  return source ? source->createImageAtIndex(0) : nullptr;
}

// The turn of a frame decoded before the writer started, on the main thread: frame 1's starts
// the writer at its size, then the frame is drawn. The frames read after it are set aside
// meanwhile, as they would not have been read yet one frame at a time, so that a failure here
// finds none of them to append before its line.
void drawAtItsTurn(FrameInFlight& frame, const graphics::Image& image) {
  std::deque<std::shared_ptr<FrameInFlight>> readAfter = std::exchange(inFlight, {});
  if (!writer) start(width, height);
  frame.buffer = pixelBuffer(image, width, height);
  inFlight = std::move(readAfter);
}

// A worker's share of frame `number`: decoding, the size check and, once the writer has started,
// drawing, with every failure kept for the frame's turn.
void makeFrame(FrameInFlight& frame, std::shared_ptr<const std::vector<uint8_t>> png,
               int64_t number, bool draw) {
  const std::string label = "frame " + std::to_string(number);
  graphics::ImageRef image = decoded(std::move(png));
  if (!image) {
    frame.failure = label + " is not a readable PNG";
  } else if (image->width() != width || image->height() != height) {
    frame.failure = label + " changed size";
  } else if (draw) {
    DrawnFrame drawn = drawFrame(*image, width, height);
    frame.buffer = std::move(drawn.buffer);
    if (drawn.failure) frame.failure = drawn.failure;
  } else {
    frame.atItsTurn = [image](FrameInFlight& self) { drawAtItsTurn(self, *image); };
  }
  frame.done.release();
}

// Hands the frame after those in flight to a worker, once there is room for it.
void sendFrame(std::shared_ptr<const std::vector<uint8_t>> png) {
  if (inFlight.size() >= mostInFlight) appendOldestFrame();
  auto frame = std::make_shared<FrameInFlight>();
  const int64_t number = n + int64_t(inFlight.size()) + 1;
  const bool draw = writer != nullptr;
  inFlight.push_back(frame);
  // Without a worker thread the frame is made here, which keeps it in order all the same.
  if (workers)
    workers->async(
        [frame, png = std::move(png), number, draw] { makeFrame(*frame, png, number, draw); });
  else makeFrame(*frame, std::move(png), number, draw);
}

// Frame 1, before it is decoded: the size its header declares, which is the size it decodes to,
// sets how many frames may be in flight. Every frame, frame 1 too, is decoded beside the ones
// read after it; the output path is touched only at frame 1's turn, once it has decoded. A frame
// without a header does not decode, whatever size it is taken for.
void prepareWorkers(const std::vector<uint8_t>& png) {
  const bool header = png.size() >= 33 && u32(png, 8) == 13 &&
                      std::memcmp(png.data() + 12, "IHDR", 4) == 0;
  width = header ? u32(png, 16) : 0;
  height = header ? u32(png, 20) : 0;
  mostInFlight = framesInFlight();
  workers = dispatch::WorkQueue::create(mostInFlight);
}

}  // namespace

int encodingRun() {
  stdinFd = STDIN_FILENO;
  // A producer writing into a pipe blocks whenever the pipe is full; a pipe that holds a whole
  // read lets it run ahead while a frame is decoded. Fails harmlessly on anything but a pipe.
  fcntl(stdinFd, F_SETPIPE_SZ, 1 << 20);
  buf.clear();
  eof = false;
  colour = media::ColorProperties{};  // BT.709 primaries, transfer function and matrix
  srgb = graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB);
  if (!srgb) fail("the sRGB colour space is not available");
  n = 0;
  width = 0;
  height = 0;

  // A signal is acted on here, between frames, and while the input is waited for.
  for (stopIfInterrupted(); auto bytes = nextPNG(); stopIfInterrupted()) {
    if (!writer && inFlight.empty()) prepareWorkers(*bytes);
    sendFrame(sharedPNG(std::move(*bytes)));
  }
  appendFramesInFlight();

  if (!writer) fail("no frames were received");
  stopIfInterrupted();
  finishEndsAtASignal(nullptr);
  finishFile();
  if (writer->status() != media::AssetWriterStatus::completed)
    fail("couldn't finish the file: ", writer->error());
  // A signal that came while the file was finished: the file is whole, but the run was stopped.
  stopIfInterrupted();
  return 0;
}
