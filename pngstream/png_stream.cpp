#include "pngstream/png_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "common/fail.h"
#include "common/run_state.h"

using namespace run;

namespace {
// Large reads keep the system calls few; a read returns what the input holds at the moment,
// never waiting for the whole amount.
constexpr size_t kReadSize = size_t{1} << 20;

// The size of the last frame handed out: frames of one stream are alike, so the next one is
// given room for as much at its first growth.
size_t lastFrameSize = 0;

// The storage of a frame done with, for the next one; it may be let go of on any thread.
std::mutex spareMutex;
std::vector<uint8_t> spare;

void recycle(std::vector<uint8_t>&& frame) {
  std::lock_guard lock(spareMutex);
  if (frame.capacity() > spare.capacity()) spare = std::move(frame);
}

// Room in buf for a frame like the last one and a read more: the storage of a frame done with
// where it has that much, else fresh storage with another read's room to spare, so that a frame
// a little larger than the one before still fits the storage it leaves behind.
void makeRoom() {
  const size_t enough = lastFrameSize + kReadSize;
  std::vector<uint8_t> done;
  {
    std::lock_guard lock(spareMutex);
    done = std::exchange(spare, {});
  }
  if (done.capacity() < enough) return buf.reserve(enough + kReadSize);
  done.assign(buf.begin(), buf.end());
  buf = std::move(done);
}
}  // namespace

bool fill(int64_t count) {
  // Reads land in a block of their own and only what arrived is appended: growing buf by a
  // whole block per read would clear a megabyte each time a pipe hands over a few kilobytes.
  static std::vector<uint8_t> block(kReadSize);
  while (static_cast<int64_t>(buf.size()) < count && !eof) {
    ssize_t got;
    do {
      got = read(stdinFd, block.data(), block.size());
    } while (got < 0 && errno == EINTR);
    // A read error ends the input like its end: the file it was in is then incomplete.
    if (got <= 0) {
      eof = true;
    } else {
      // Doubling from the size of one read would copy a frame's worth again for every frame,
      // into fresh pages each time; past the last frame's size, insert doubles as usual.
      if (buf.capacity() < lastFrameSize + kReadSize) makeRoom();
      buf.insert(buf.end(), block.begin(), block.begin() + got);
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
  for (;;) {
    if (!fill(offset + 8)) fail("PNG stream ended mid-frame");
    int64_t length = u32(buf, offset);
    bool isEnd = std::memcmp(buf.data() + offset + 4, "IEND", 4) == 0;
    // A chunk is its length, type, data and CRC. A length of up to 4 GiB is never allocated:
    // fill() grows buf by what actually arrives.
    offset += length + 12;
    if (!fill(offset)) fail("PNG stream ended mid-frame");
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
