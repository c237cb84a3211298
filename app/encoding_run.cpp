#include "app/encoding_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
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
// one that barely compresses. Two frames are let through whatever their size, so that one is
// decoded while the one before it waits for its turn.
constexpr uint64_t kBytesInFlight = uint64_t{128} << 20;
constexpr uint64_t kBytesPerPixelInFlight = 12;
constexpr size_t kMostInFlight = 16;

// One frame in flight per CPU the process may use, as many as the bytes allow, and two at least
// where there are two CPUs.
size_t framesInFlight() {
  const uint64_t frameBytes = uint64_t(width) * uint64_t(height) * kBytesPerPixelInFlight;
  const size_t cpus = video::usableCPUs();
  const size_t fit = size_t(std::clamp<uint64_t>(kBytesInFlight / frameBytes, 2, kMostInFlight));
  return std::max<size_t>(1, std::min(cpus, fit));
}

// The image of a frame's bytes, or null where it is not a readable PNG.
graphics::ImageRef decoded(std::shared_ptr<const std::vector<uint8_t>> png) {
  auto source = graphics::ImageSource::createWithData(std::move(png));
  return source ? source->createImageAtIndex(0) : nullptr;
}

// A worker's share of frame `number`: decoding, the size check and drawing, with every failure
// kept for the frame's turn.
void makeFrame(FrameInFlight& frame, std::shared_ptr<const std::vector<uint8_t>> png,
               int64_t number) {
  const std::string label = "frame " + std::to_string(number);
  graphics::ImageRef image = decoded(std::move(png));
  if (!image) {
    frame.failure = label + " is not a readable PNG";
  } else if (image->width() != width || image->height() != height) {
    frame.failure = label + " changed size";
  } else {
    DrawnFrame drawn = drawFrame(*image, width, height);
    frame.buffer = std::move(drawn.buffer);
    if (drawn.failure) frame.failure = drawn.failure;
  }
  frame.done.release();
}

// Hands the frame after those in flight to a worker, once there is room for it.
void sendFrame(std::shared_ptr<const std::vector<uint8_t>> png) {
  if (inFlight.size() >= mostInFlight) appendOldestFrame();
  auto frame = std::make_shared<FrameInFlight>();
  const int64_t number = n + int64_t(inFlight.size()) + 1;
  inFlight.push_back(frame);
  // Without a worker thread the frame is made here, which keeps it in order all the same.
  if (workers)
    workers->async([frame, png = std::move(png), number] { makeFrame(*frame, png, number); });
  else makeFrame(*frame, std::move(png), number);
}

// The first frame, on the main thread: its size starts the writer session, and only then is the
// output path touched.
void firstFrame(std::shared_ptr<const std::vector<uint8_t>> png) {
  graphics::ImageRef image = decoded(std::move(png));
  if (!image) fail(frameLabel() + " is not a readable PNG");
  width = image->width();
  height = image->height();
  mostInFlight = framesInFlight();
  workers = dispatch::WorkQueue::create(mostInFlight);
  start(width, height);
  appendFrame(pixelBuffer(*image, width, height));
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
    if (writer) sendFrame(sharedPNG(std::move(*bytes)));
    else firstFrame(sharedPNG(std::move(*bytes)));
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
