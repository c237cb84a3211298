// The PNG stream splitter on arbitrary input. The first byte chooses the sizes that the reads of
// standard input return; the rest is the stream. What nextPNG() makes of it is checked against
// the chunk framing (PNG, sections 5.2 and 5.3): every frame is the signature and whole chunks
// up to its first IEND chunk, the frames back to back are the start of the stream, and what
// follows the last frame accounts for how the input ended, or for the next file's refusal.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "common/run_state.h"
#include "fuzz/failure.h"
#include "pngstream/png_stream.h"

using namespace run;

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "splitter_fuzzer: %s\n", what);
  std::abort();
}

bool startsWithSignature(const uint8_t* bytes, size_t size) {
  return size >= sig.size() && std::equal(sig.begin(), sig.end(), bytes);
}

// The length of the whole file at the start of `bytes`, which begin with the signature: up to
// the end of the CRC of its first IEND chunk; 0 when that has not all arrived.
uint64_t wholeFile(const uint8_t* bytes, size_t size) {
  uint64_t at = sig.size();
  while (at + 8 <= size) {
    const uint8_t* chunk = bytes + at;
    uint64_t length = uint64_t{chunk[0]} << 24 | chunk[1] << 16 | chunk[2] << 8 | chunk[3];
    uint64_t end = at + length + 12;
    if (end > size) return 0;
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return end;
    at = end;
  }
  return 0;
}

// Makes `stream` the splitter's standard input. Mode 0 hands it over in reads of 64 KiB, what a
// pipe holds; modes 1 to 255 in reads of 1 to `mode` bytes, in an order drawn from the mode.
// Standard input is a sequenced-packet socket, on which every read returns exactly one message
// however the two threads run; the sender stops early once the splitter has failed and the
// destructor has closed the socket.
class Input {
 public:
  Input(const uint8_t* stream, size_t size, uint8_t mode) {
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    stdinFd = fds[0];
    sender_ = std::thread([=, fd = fds[1]] {
      uint32_t state = mode;
      for (size_t at = 0; at < size;) {
        state = state * 1664525 + 1013904223;  // Numerical Recipes' LCG
        size_t step = mode == 0 ? size_t{1} << 16 : 1 + (state >> 16) % mode;
        ssize_t sent = send(fd, stream + at, std::min(step, size - at), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) break;
        at += static_cast<size_t>(sent);
      }
      close(fd);
    });
  }
  ~Input() {
    close(stdinFd);
    sender_.join();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

 private:
  std::thread sender_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t mode = size > 0 ? data[0] : 0;
  const uint8_t* stream = size > 0 ? data + 1 : data;
  size_t length = size > 0 ? size - 1 : 0;

  buf.clear();
  eof = false;
  std::vector<std::vector<uint8_t>> frames;
  std::string failure;
  {
    Input input(stream, length, mode);
    try {
      while (auto frame = nextPNG()) frames.push_back(std::move(*frame));
    } catch (const fuzz::Failure& f) {
      failure = f.message;
    }
  }

  size_t at = 0;
  for (const auto& frame : frames) {
    require(startsWithSignature(frame.data(), frame.size()), "a frame lacks the signature");
    require(wholeFile(frame.data(), frame.size()) == frame.size(),
            "a frame does not end with its first IEND chunk");
    require(frame.size() <= length - at && std::equal(frame.begin(), frame.end(), stream + at),
            "the frames back to back are not the start of the input");
    at += frame.size();
  }
  const uint8_t* rest = stream + at;
  size_t left = length - at;
  if (failure.empty()) {
    require(left < sig.size(), "a clean end with a file's signature still unread");
  } else if (failure == "input is not a PNG stream") {
    require(left >= sig.size() && !startsWithSignature(rest, left),
            "not a PNG stream, yet a file or a clean end was next");
  } else if (failure == "PNG stream ended mid-frame") {
    require(startsWithSignature(rest, left) && wholeFile(rest, left) == 0,
            "ended mid-frame, yet the next file was whole");
  } else if (failure == frameLabel() + " is not a readable PNG") {
    // A file past what its header allows, or declaring as much: refused before it is whole.
    require(startsWithSignature(rest, left), "refused as unreadable, yet no file was next");
  } else {
    require(false, "a message the splitter does not have");
  }
  return 0;
}
