#pragma once
// The run state: every variable the program shares, created once by main and alive until the
// process exits. Only the main thread touches it, but for the process's descriptors and the
// signal caught, which the signal handler reads and sets on whichever thread it runs, and the
// frames in flight, which the workers fill in. The tool's own files use the namespace whole.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/dispatch/work_queue.h"
#include "platform/graphics/color_space.h"
#include "platform/media/asset_writer.h"
#include "platform/video/pixel_buffer.h"

namespace run {

// Command line (written by the option loop).
extern std::vector<std::string> args;  // the arguments after the program's name
extern std::string format;             // "prores4444" or "h264"
extern double fps;
extern std::string outPath;

// Frame timing (written once, after validation). Frame k is presented at k × frameDur over
// timescale.
extern double rounded;  // fps to the nearest whole number, halves away from zero
extern bool isNTSC;     // fps is rounded × 1000/1001
extern int32_t timescale;
extern int64_t frameDur;

// Standard input and the bytes read from it but not yet handed out as a frame.
extern int stdinFd;
extern std::vector<uint8_t> buf;
extern bool eof;
extern std::array<uint8_t, 8> sig;  // the PNG signature

// The writer session, absent until the first frame has decoded.
extern std::shared_ptr<platform::media::AssetWriter> writer;
extern std::shared_ptr<platform::media::AssetWriterInput> input;
extern std::shared_ptr<platform::media::PixelBufferAdaptor> adaptor;
extern platform::media::ColorProperties colour;
extern platform::graphics::ColorSpaceRef srgb;

// Frames appended so far, and the size every frame must have (the first one's).
extern int64_t n;
extern int64_t width;
extern int64_t height;

// A frame read and handed to a worker, until its turn to be appended. The worker fills in
// `buffer`, or `failure` with the line its turn is to write, or, for a frame read before the
// writer started, `atItsTurn`: the rest of its making, which the main thread does first at its
// turn; then it releases `done`. The main thread reads none of them before it has acquired
// `done`.
struct FrameInFlight {
  platform::video::PixelBufferRef buffer;
  std::string failure;
  std::function<void(FrameInFlight&)> atItsTurn;
  std::binary_semaphore done{0};
};

// The frames after the n appended that have been read, oldest first: at most mostInFlight.
// Set when the first frame has been read, with the workers that decode and draw them.
extern std::deque<std::shared_ptr<FrameInFlight>> inFlight;
extern size_t mostInFlight;
extern platform::dispatch::WorkQueueRef workers;

// Signalled by the writer's completion handler once the file is finished.
extern std::unique_ptr<std::counting_semaphore<>> done;

// The process (set up by main before anything else; see common/process.h).
extern int errFd;   // where the one line goes: a private duplicate of standard error
extern int wakeFd;  // readable once a signal has been caught; -1 until signals are
extern std::atomic<int> signalled;  // the first of SIGINT, SIGTERM and SIGHUP caught; 0 until then

// "frame " and the number of the frame in hand, the one after those appended and in flight: how
// messages name it.
std::string frameLabel();

}  // namespace run
