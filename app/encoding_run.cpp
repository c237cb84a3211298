#include "app/encoding_run.h"

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/process.h"
#include "common/run_state.h"
#include "encode/frame_conversion.h"
#include "encode/writer_session.h"
#include "platform/graphics/image_source.h"
#include "pngstream/png_stream.h"

using namespace run;

namespace {

namespace graphics = platform::graphics;
namespace media = platform::media;

[[noreturn]] void failRefused() { fail(frameLabel() + " was refused: ", writer->error()); }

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
    auto source = graphics::ImageSource::createWithData(sharedPNG(std::move(*bytes)));
    graphics::ImageRef image = source ? source->createImageAtIndex(0) : nullptr;
    if (!image) fail(frameLabel() + " is not a readable PNG");
    if (!writer) {
      width = image->width();
      height = image->height();
      start(width, height);
    }
    if (image->width() != width || image->height() != height) fail(frameLabel() + " changed size");
    platform::video::PixelBufferRef frame = pixelBuffer(*image, width, height);
    // A writer that has failed is never ready again: stop instead of waiting for it.
    while (!input->isReadyForMoreMediaData()) {
      if (writer->status() == media::AssetWriterStatus::failed) failRefused();
      usleep(2000);
    }
    if (!adaptor->appendPixelBuffer(frame, media::makeTime(n * frameDur, timescale))) failRefused();
    ++n;
  }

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
