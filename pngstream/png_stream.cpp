#include "pngstream/png_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/frames_in_flight.h"
#include "common/process.h"
#include "common/run_state.h"
#include "platform/graphics/image_source.h"

using namespace run;

namespace {
// Large reads keep the system calls few; a read returns what the input holds at the moment,
// never waiting for the whole amount.
constexpr size_t kReadSize = size_t{1} << 20;

// The size of the last frame handed out: frames of one stream are alike, so the next one is
// given room for as much at its first growth.
size_t lastFrameSize = 0;

// The storage of frames done with, for the next ones; frames are let go of on any thread, several
// at a time while they are in flight. Up to 16 are kept, the largest: handing a frame's storage
// back to the heap lets the heap shrink and grow again, and the encoders' threads, which share
// it, then work on fresh pages.
constexpr size_t kMostSpares = 16;
std::mutex spareMutex;
std::vector<std::vector<uint8_t>> spares;

void recycle(std::vector<uint8_t>&& frame) {
  // Storage under a read's size never has room enough for makeRoom.
  if (frame.capacity() < kReadSize) return;
  std::lock_guard lock(spareMutex);
  if (spares.size() < kMostSpares) {
    try {
      spares.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
      // Kept or not, the storage is let go of: a later frame then has fresh storage.
    }
    return;
  }
  auto smallest = std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (frame.capacity() > smallest->capacity()) smallest->swap(frame);
}

// Room in buf for a frame like the last one and a read more: the largest storage of a frame done
// with where it has that much, else fresh storage with another read's room to spare, so that a
// frame a little larger than the one before still fits the storage it leaves behind.
void makeRoom() {
  const size_t enough = lastFrameSize + kReadSize;
  std::vector<uint8_t> done;
  {
    std::lock_guard lock(spareMutex);
    auto largest = std::max_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    if (largest != spares.end() && largest->capacity() >= enough) {
      done = std::move(*largest);
      spares.erase(largest);
    }
  }
  if (done.capacity() < enough) return buf.reserve(enough + kReadSize);
  done.assign(buf.begin(), buf.end());
  buf = std::move(done);
}

// Until standard input has something to say (bytes, its end or an error), without using the CPU;
// a signal caught meanwhile ends the run. A non-blocking input is waited for here as well. Before
// the producer is waited for, every frame read so far is appended: a producer that writes a frame
// now and then has each one in the file as soon as it can be.
void awaitInput() {
  bool appended = false;
  for (;;) {
    // Once a signal has been caught, wakeFd stays readable.
    std::array<pollfd, 2> fds = {pollfd{stdinFd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    int ready = poll(fds.data(), fds.size(), appended ? -1 : 0);
    if (ready == 0) {
      appendFramesInFlight();
      appended = true;
      continue;
    }
    stopIfInterrupted();
    // An input poll() cannot watch is left to read() to report.
    if (ready < 0 ? errno != EINTR : fds[0].revents != 0) return;
  }
}

// What a frame may hold before its IHDR chunk, the first, has been seen: enough for the header.
constexpr int64_t kUntilHeader = int64_t{1} << 16;
// What the chunks besides the image data may hold in all: text, profiles, metadata.
constexpr int64_t kOtherChunks = int64_t{64} << 20;

// The most a frame may hold once its IHDR chunk's 13 data bytes, at `at` in `bytes`, are known:
// its image data as the largest zlib stream its rows can need, stored blocks (RFC 1950, RFC 1951 section 3.2.4), twice
// over for encoders that split it into many chunks or code it poorly, and kOtherChunks. A header
// that no decoder takes gives kUntilHeader: such a frame is unreadable whatever follows.
int64_t frameBound(const std::vector<uint8_t>& bytes, int64_t at) {
  const uint8_t* header = bytes.data() + at;
  const uint64_t width = uint64_t(u32(bytes, at)), height = uint64_t(u32(bytes, at + 4));
  const unsigned depth = header[8], type = header[9], interlace = header[12];
  // Samples per pixel of each colour type, and the depths it allows (PNG, section 11.2.1).
  static constexpr unsigned kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned samples = type < 7 ? kSamples[type] : 0;
  const bool depthAllowed = (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) &&
                            (type == 0 || (type == 3 ? depth <= 8 : depth >= 8));
  if (samples == 0 || !depthAllowed || width == 0 || height == 0 || width > 0x7fffffff ||
      height > 0x7fffffff || interlace > 1 || width * height > platform::graphics::kMaxImagePixels)
    return kUntilHeader;
  // Each row of each pass is a filter byte and its pixels (PNG, sections 7.2 and 8.2).
  struct Pass {
    uint64_t x, y, dx, dy;
  };
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t raw = 0;
  for (const Pass& pass :
       interlace ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
    uint64_t columns = width > pass.x ? (width - pass.x + pass.dx - 1) / pass.dx : 0;
    uint64_t rows = height > pass.y ? (height - pass.y + pass.dy - 1) / pass.dy : 0;
    if (columns > 0) raw += rows * (1 + (columns * samples * depth + 7) / 8);
  }
  // Stored blocks hold up to 65535 bytes behind 5 bytes of header; the zlib header and Adler-32
  // add 6.
  uint64_t stored = raw + 5 * ((raw + 65534) / 65535) + 6;
  return static_cast<int64_t>(8 + 25 + 2 * stored) + kOtherChunks;
}
}  // namespace

bool fill(int64_t count) {
  // Reads land in a block of their own and only what arrived is appended: growing buf by a
  // whole block per read would clear a megabyte each time a pipe hands over a few kilobytes.
  static std::vector<uint8_t> block(kReadSize);
  while (static_cast<int64_t>(buf.size()) < count && !eof) {
    awaitInput();
    ssize_t got = read(stdinFd, block.data(), block.size());
    if (got > 0) {
      // Doubling from the size of one read would copy a frame's worth again for every frame,
      // into fresh pages each time; past the last frame's size, insert doubles as usual.
      if (buf.capacity() < lastFrameSize + kReadSize) makeRoom();
      buf.insert(buf.end(), block.begin(), block.begin() + got);
    } else if (got == 0) {
      eof = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      // An error is never taken for the end: the frames after it would be lost unnoticed.
      fail(std::string("can't read the input: ") + std::strerror(errno));
    }
  }
  return static_cast<int64_t>(buf.size()) >= count;
}

int64_t u32(const std::vector<uint8_t>& bytes, int64_t offset) {
  const uint8_t* b = bytes.data() + offset;
  return int64_t{b[0]} << 24 | int64_t{b[1]} << 16 | int64_t{b[2]} << 8 | int64_t{b[3]};
}

std::optional<std::vector<uint8_t>> nextPNG() {
  if (!fill(8)) return std::nullopt;
  if (!std::equal(sig.begin(), sig.end(), buf.begin())) fail("input is not a PNG stream");
  int64_t offset = 8;
  // A frame that never ends would grow buf without end: past what its header allows, it is
  // refused before anything more is read.
  int64_t bound = kUntilHeader;
  for (;;) {
    if (!fill(offset + 8)) fail("PNG stream ended mid-frame");
    int64_t length = u32(buf, offset);
    bool isHeader = offset == 8 && length == 13 &&
                    std::memcmp(buf.data() + offset + 4, "IHDR", 4) == 0;
    bool isEnd = std::memcmp(buf.data() + offset + 4, "IEND", 4) == 0;
    // A chunk is its length, type, data and CRC. A length of up to 4 GiB is never allocated:
    // fill() grows buf by what actually arrives.
    offset += length + 12;
    if (offset > bound) fail(frameLabel() + " is not a readable PNG");
    if (!fill(offset)) fail("PNG stream ended mid-frame");
    if (isHeader) bound = frameBound(buf, 16);
    if (isEnd) break;
  }
  // The frame keeps buf's storage; only the bytes after it are copied.
  std::vector<uint8_t> rest(buf.begin() + offset, buf.end());
  std::vector<uint8_t> frame = std::move(buf);
  frame.resize(static_cast<size_t>(offset));
  lastFrameSize = frame.size();
  buf = std::move(rest);
  return frame;
}

std::shared_ptr<const std::vector<uint8_t>> sharedPNG(std::vector<uint8_t>&& frame) {
  return std::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(std::move(frame)),
                                               [](std::vector<uint8_t>* done) {
                                                 recycle(std::move(*done));
                                                 delete done;
                                               });
}
