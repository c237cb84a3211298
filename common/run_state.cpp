/*
 * Defines the shared variables with the values they hold before the run sets them, and names the
 * frame in hand from two of them.
 */
#include "common/run_state.h"

#include <unistd.h>

namespace run {

std::vector<std::string> args;
std::string format = "h264";
double fps = 24;
std::string outPath;

double rounded = 0;
bool isNTSC = false;
int32_t timescale = 0;
int64_t frameDur = 0;

int stdinFd = STDIN_FILENO;
std::vector<uint8_t> buf;
bool eof = false;
std::array<uint8_t, 8> sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::shared_ptr<platform::media::AssetWriter> writer;
std::shared_ptr<platform::media::AssetWriterInput> input;
std::shared_ptr<platform::media::PixelBufferAdaptor> adaptor;
platform::media::ColorProperties colour;
platform::graphics::ColorSpaceRef srgb;

int64_t n = 0;
int64_t width = 0;
int64_t height = 0;

std::deque<std::shared_ptr<FrameInFlight>> inFlight;
size_t mostInFlight = 1;
platform::dispatch::WorkQueueRef workers;

std::unique_ptr<std::counting_semaphore<>> done;

// Plain standard error until prepareProcess has its duplicate, so a line can still be written if
// duplicating fails.
int errFd = STDERR_FILENO;
int wakeFd = -1;
std::atomic<int> signalled{0};

// With n = 5 and 2 frames in flight this gives "frame 8".
std::string frameLabel() { return "frame " + std::to_string(n + int64_t(inFlight.size()) + 1); }

}  // namespace run
