#pragma once
// Inflating one zlib stream on several threads at once. Internal to platform/graphics.
//
// A deflate stream (RFC 1951) decodes in order: its blocks begin at unmarked bit positions and a
// match may copy from the 32 KiB before it. Each thread here takes a stretch of the compressed
// bytes, finds the first bit there where a block with its own Huffman codes can begin, and
// decodes from it before the bytes ahead are known, noting a match that reaches back before its
// start as a reference into the unknown window. Once a stretch's last 32 KiB hold no such
// reference (or, for the tail of a stream split in two, once the output before it is known),
// ISA-L inflates the rest of it, a fifth faster and more, with them as its window (bytes, not
// symbols of two bytes, and no references to carry along). The stretches are then joined in
// order: each one's last block must end exactly where the next one's first began, which proves
// the guessed starts, and the references are resolved from the output before them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::graphics::png {

// Inflates the zlib stream `in` of `length` bytes into exactly `size` bytes at `out`, in up to
// `parts` stretches on the shared row pool (platform/video/parallel_rows.h). True only when the
// stream is sound, fills `size` bytes exactly, ends with a matching Adler-32 and is followed by
// nothing; `out` then holds what an in-order inflate gives. False whenever it cannot vouch for
// that, which includes sound streams it does not split (no block with its own codes near a
// stretch's start, an incomplete code, a guessed start that was not one) and a pool busy with
// another call: the caller then inflates the stream in order, which gives the verdict. `out`
// holds garbage after false.
bool inflateInParts(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t parts);

// A zlib stream inflated in two parts at once: the head in order with ISA-L, and the tail as a
// stretch on another thread, which goes over to ISA-L as soon as the head's end is proven.
class SplitStream {
 public:
  // The zlib stream `in` of `length` bytes, which must inflate to `size` bytes at `out`; the
  // tail begins at the first block with its own codes found from byte `from`, which the first
  // of the two parts to need it looks for.
  SplitStream(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t from);
  ~SplitStream();
  SplitStream(const SplitStream&) = delete;
  SplitStream& operator=(const SplitStream&) = delete;

  // Whether there was room for the tail, and the stream is neither too short nor too long to
  // split.
  bool made() const { return state_ != nullptr; }

  // The two parts, on two threads at once. The head inflates a band at a time, telling
  // `inflated` after each band how many bytes are out; its bytes, or 0 unless its blocks end
  // exactly where the tail begins, with room left. The tail decodes to the stream's last block.
  // Once the head has ended so, a window (32 KiB) or more, the tail copies the head's last
  // 32 KiB, which must stay as inflated until then, and writes its bytes after the head's as it
  // decodes them (all but the last), telling `written` after each band how far the output is
  // written. Where no block with its own codes was found for the tail to begin at, neither part
  // does anything, and the stream is to be inflated in order.
  size_t inflateHead(const std::function<void(size_t)>& inflated);
  void decodeTail(const std::function<void(size_t)>& written);

  // After both: whether the tail ended the stream's last block at the end of its deflate data
  // and fills the output after the head's bytes, of which there must be a window at least.
  bool tailFits() const;
  // Then: where much of the tail is left to write (a tail decoded before the head ended), the
  // second half of it may go to another thread: where that part begins, or 0 where it is not
  // worth sharing. The other thread writes it with writeShare().
  size_t shareTail();
  void writeShare();
  // Then: writes the rest of the tail's bytes, up to the shared part, telling `written` after
  // each band; once the other thread has written the shared part, joinShare() tells the end.
  void writeTail(const std::function<void(size_t)>& written);
  void joinShare(const std::function<void(size_t)>& written);
  // After the last: whether the stream's Adler-32 matches what was written.
  bool checksumMatches() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::graphics::png
