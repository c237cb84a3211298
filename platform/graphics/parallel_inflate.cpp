#include "platform/graphics/parallel_inflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/video/parallel_rows.h"

namespace platform::graphics::png {

namespace {

constexpr size_t kWindow = 32768;  // RFC 1951 3.2.5: no match reaches further back
// A symbol of a stretch after the first at or above this is a reference: the output byte at
// kWindow - (symbol - kBefore) bytes before the stretch's first byte.
constexpr uint16_t kBefore = 0x8000;
constexpr uint64_t kNoStop = UINT64_MAX;

// Bits least significant first (RFC 1951 3.1.1), as if zeros followed the data.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length, uint64_t bit)
      : data_(data), length_(length), next_(size_t(bit / 8)) {
    refill();
    drop(unsigned(bit % 8));
  }

  // Bits taken so far, counted from the data's first byte.
  uint64_t position() const { return uint64_t(next_) * 8 - count_; }
  // Taken more than the data holds: what was read past it were the zeros.
  bool pastEnd() const { return position() > uint64_t(length_) * 8; }

  // Leaves at least 48 bits ready: one literal/length code, its extra bits, one distance code
  // and its extra bits.
  void refill() {
    if (next_ + 8 <= length_) {
      uint64_t word;
      std::memcpy(&word, data_ + next_, 8);  // x86-64: little-endian
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    for (; count_ <= 48; count_ += 8, ++next_)
      buffer_ |= uint64_t(next_ < length_ ? data_[next_] : 0) << count_;
  }

  uint32_t peek(unsigned n) const { return uint32_t(buffer_ & ((uint64_t(1) << n) - 1)); }
  uint64_t ready() const { return buffer_; }  // the bits ready, the next one lowest
  void drop(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  uint32_t take(unsigned n) {
    uint32_t value = peek(n);
    drop(n);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t next_;  // the next byte to load; past length_ once zeros are read
  uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// RFC 1951 3.2.5.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                        33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a decoded code stands for, in the entry that decodes it (HuffmanCode): a value in bits
// 16 to 31, the count of extra bits that follow the code in bits 9 to 12, and flags. The entry
// takes the code and its extra bits at once, so that reading a match's length and distance is
// two table lookups and two shifts from one code to the next, not also RFC 1951's tables and
// the extra bits in between.
constexpr uint32_t kExtraShift = 9;
constexpr uint32_t kLengthFlag = 0x2000;  // a literal/length symbol's value is a match length
constexpr uint32_t kEndFlag = 0x4000;     // the end-of-block symbol
constexpr uint32_t kBadFlag = 0x8000;     // a symbol no sound stream uses
// A literal is its byte and nothing else.
constexpr bool isLiteral(uint32_t entry) { return (entry & 0xff00) == 0; }
constexpr unsigned extraBits(uint32_t entry) { return entry >> kExtraShift & 15; }

template <size_t N, class Meaning>
constexpr std::array<uint32_t, N> meanings(Meaning meaning) {
  std::array<uint32_t, N> m{};
  for (unsigned s = 0; s < N; ++s) m[s] = meaning(s);
  return m;
}
// The literal/length alphabet, 288 symbols as the fixed code has them.
constexpr auto kLiteralMeanings = meanings<288>([](unsigned s) -> uint32_t {
  if (s < 256) return s << 16;
  if (s == 256) return kEndFlag;
  if (s > 285) return kBadFlag;
  return uint32_t(kLengthBase[s - 257]) << 16 | kLengthFlag | uint32_t(kLengthExtra[s - 257]) << kExtraShift;
});
// The distance alphabet, 32 symbols as the fixed code has them.
constexpr auto kDistanceMeanings = meanings<32>([](unsigned s) -> uint32_t {
  return s > 29 ? kBadFlag : uint32_t(kDistanceBase[s]) << 16 | uint32_t(kDistanceExtra[s]) << kExtraShift;
});
// The code length alphabet's symbols stand for themselves.
constexpr auto kLengthsMeanings = meanings<19>([](unsigned s) -> uint32_t { return s << 16; });

// A decoding table for one canonical Huffman code (RFC 1951 3.2.2). The first `Bits` bits of
// the input pick an entry; a code longer than that continues in a subtable, picked by the bits
// after them. An entry is the symbol's meaning (above) | the bits to take for the code and its
// extra bits, or for a link subtable offset << 16 | kLink | the subtable's index bits.
template <unsigned Bits, size_t Size>
class HuffmanCode {
 public:
  // Builds the code of symbols 0..count-1 with these code lengths (0: unused) and meanings.
  // False unless it is complete: deflate's encoders write complete codes, and the in-order
  // inflate decides what to make of any other.
  bool build(const uint8_t* lengths, unsigned count, const uint32_t* meaning) {
    unsigned perLength[16] = {};
    for (unsigned s = 0; s < count; ++s) ++perLength[lengths[s]];
    perLength[0] = 0;
    int left = 1;
    for (unsigned l = 1; l <= 15; ++l) {
      left = 2 * left - int(perLength[l]);
      if (left < 0) return false;
    }
    if (left != 0) return false;

    // Symbols in code order (by length, then symbol), each with its code bit-reversed into
    // input order.
    unsigned first[16], next[16] = {};
    for (unsigned l = 1, at = 0, code = 0; l <= 15; ++l) {
      first[l] = at;
      at += perLength[l];
      code = (code + perLength[l - 1]) << 1;
      next[l] = code;
    }
    uint16_t symbols[288];
    uint16_t codes[288];
    unsigned used = 0;
    for (unsigned s = 0; s < count; ++s)
      if (unsigned l = lengths[s]) {
        unsigned code = next[l]++, reversed = 0;
        for (unsigned b = 0; b < l; ++b) reversed |= (code >> b & 1) << (l - 1 - b);
        symbols[first[l]] = uint16_t(s);
        codes[first[l]++] = uint16_t(reversed);
        ++used;
      }

    size_t end = size_t(1) << Bits;  // the next free subtable entry
    for (unsigned i = 0; i < used;) {
      const unsigned l = lengths[symbols[i]];
      if (l <= Bits) {
        for (size_t e = codes[i]; e < (size_t(1) << Bits); e += size_t(1) << l)
          entries_[e] = meaning[symbols[i]] | (l + extraBits(meaning[symbols[i]]));
        ++i;
        continue;
      }
      // Longer codes sharing these first bits follow one another in code order; the last of
      // them is the longest.
      const unsigned prefix = codes[i] & ((1u << Bits) - 1);
      unsigned last = i;
      while (last + 1 < used && (codes[last + 1] & ((1u << Bits) - 1)) == prefix) ++last;
      const unsigned subBits = lengths[symbols[last]] - Bits;
      if (end + (size_t(1) << subBits) > Size) return false;
      entries_[prefix] = uint32_t(end) << 16 | kLink | subBits;
      for (; i <= last; ++i) {
        const unsigned rest = lengths[symbols[i]] - Bits;
        for (size_t e = codes[i] >> Bits; e < (size_t(1) << subBits); e += size_t(1) << rest)
          entries_[end + e] = meaning[symbols[i]] | (rest + extraBits(meaning[symbols[i]]));
      }
      end += size_t(1) << subBits;
    }
    return true;
  }

  // The next code's entry, the code and its extra bits taken; the extra bits' value in `extra`.
  uint32_t decode(BitReader& bits, uint32_t& extra) const {
    uint32_t entry = entries_[bits.peek(Bits)];
    if (entry & kLink) {
      bits.drop(Bits);
      entry = entries_[(entry >> 16) + bits.peek(entry & 31)];
    }
    const uint64_t ready = bits.ready();
    const unsigned taken = entry & 31, extraCount = extraBits(entry);
    bits.drop(taken);
    extra = uint32_t(ready >> (taken - extraCount)) & ((1u << extraCount) - 1);
    return entry;
  }
  uint32_t decode(BitReader& bits) const {
    uint32_t extra;
    return decode(bits, extra);
  }

 private:
  static constexpr uint32_t kLink = 0x100;
  std::array<uint32_t, Size> entries_;
};

// Subtable room: a complete code whose subtable takes k index bits has at least k + 1 symbols
// there, so 286 literal/length symbols fill at most 47 subtables of 32 entries, 30 distance
// symbols at most 4 of 64.
using LiteralCode = HuffmanCode<10, 1024 + 1536>;
using DistanceCode = HuffmanCode<8, 256 + 384>;
using LengthsCode = HuffmanCode<7, 128>;

struct Codes {
  LiteralCode literals;
  DistanceCode distances;
};

// RFC 1951 3.2.6.
const Codes& fixedCodes() {
  static const Codes codes = [] {
    Codes c;
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    c.literals.build(lengths, 288, kLiteralMeanings.data());
    // 32 five-bit codes, of which 30 and 31 never occur in a sound stream.
    std::fill(lengths, lengths + 32, 5);
    c.distances.build(lengths, 32, kDistanceMeanings.data());
    return c;
  }();
  return codes;
}

// Reads a dynamic block's code definitions (RFC 1951 3.2.7), its header bits already taken.
bool readCodes(BitReader& bits, Codes& codes) {
  bits.refill();
  const unsigned literals = bits.take(5) + 257, distances = bits.take(5) + 1,
                 lengthCodes = bits.take(4) + 4;
  if (literals > 286 || distances > 30) return false;
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < lengthCodes; ++i) {
    if (i % 16 == 0) bits.refill();
    lengths[kOrder[i]] = uint8_t(bits.take(3));
  }
  LengthsCode lengthsCode;
  if (!lengthsCode.build(lengths, 19, kLengthsMeanings.data())) return false;
  // Every one of the n lengths below is written before it is read.
  for (unsigned i = 0, n = literals + distances; i < n;) {
    bits.refill();
    const unsigned symbol = lengthsCode.decode(bits) >> 16;
    if (symbol < 16) {
      lengths[i++] = uint8_t(symbol);
      continue;
    }
    if (symbol == 16 && i == 0) return false;
    const uint8_t value = symbol == 16 ? lengths[i - 1] : 0;
    const unsigned repeat = symbol == 16 ? 3 + bits.take(2) : symbol == 17 ? 3 + bits.take(3) : 11 + bits.take(7);
    if (i + repeat > n) return false;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  return lengths[256] != 0 && codes.literals.build(lengths, literals, kLiteralMeanings.data()) &&
         codes.distances.build(lengths + literals, distances, kDistanceMeanings.data());
}

// 128 >> length summed over four 3-bit code lengths (0: unused): a code of lengths up to 7 is
// complete when the sum over all of them is 128 (RFC 1951 3.2.7's code length code).
constexpr std::array<uint16_t, 4096> kKraft = [] {
  std::array<uint16_t, 4096> sums{};
  for (unsigned v = 0; v < 4096; ++v)
    for (unsigned i = 0; i < 4; ++i)
      if (unsigned l = v >> (3 * i) & 7) sums[v] += uint16_t(128u >> l);
  return sums;
}();

// The first bit in [from, to) where a block with its own codes (a dynamic block) can begin,
// or kNoStop.
uint64_t findBlock(const uint8_t* data, size_t length, uint64_t from, uint64_t to, Codes& scratch) {
  to = std::min(to, uint64_t(length) * 8);
  for (uint64_t byteBit = from & ~uint64_t(7); byteBit < to; byteBit += 8) {
    // 128 bits from this byte on, zeros past the end: a header's first 17 bits and the 57 of
    // the code length code's lengths, from any of the byte's bits.
    const size_t byte = size_t(byteBit / 8);
    uint8_t bytes[16] = {};
    std::memcpy(bytes, data + byte, std::min<size_t>(16, length - byte));
    uint64_t low, high;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 8);
    for (unsigned shift = 0; shift < 8; ++shift) {
      const uint64_t bit = byteBit + shift;
      if (bit < from || bit >= to) continue;
      const uint64_t word = shift ? low >> shift | high << (64 - shift) : low;
      // The cheapest tests first: BTYPE 2, HLIT and HDIST in range, a complete code length code.
      if ((word >> 1 & 3) != 2 || (word >> 3 & 31) > 29 || (word >> 8 & 31) > 29) continue;
      const unsigned lengthCodes = unsigned(word >> 13 & 15) + 4;
      const uint64_t lengths = low >> (shift + 17) | high << (47 - shift);
      const uint64_t used = lengths & ((uint64_t(1) << (3 * lengthCodes)) - 1);
      if (kKraft[used & 4095] + kKraft[used >> 12 & 4095] + kKraft[used >> 24 & 4095] +
              kKraft[used >> 36 & 4095] + kKraft[used >> 48 & 4095] != 128)
        continue;
      BitReader reader(data, length, bit + 3);
      if (readCodes(reader, scratch) && !reader.pastEnd()) return bit;
    }
  }
  return kNoStop;
}

// Symbols a stretch takes from the budget at a time.
constexpr size_t kSlice = 64 * 1024;

// The symbols all stretches may write together: the output's size and a slice each. A stretch
// takes its room from it a slice at a time, so that however a stream's stretches fare (a hostile
// one can make every stretch run to the end of its room), they touch memory for no more than
// that.
class Budget {
 public:
  explicit Budget(size_t symbols) : left_(symbols) {}

  // Up to `want` more symbols; 0 once the output is all spoken for.
  size_t take(size_t want) {
    size_t left = left_.load(std::memory_order_relaxed);
    while (left && !left_.compare_exchange_weak(left, left - std::min(left, want), std::memory_order_relaxed)) {
    }
    return std::min(left, want);
  }

 private:
  std::atomic<size_t> left_;
};

// Where decoded symbols go: the output itself for the first stretch (T = uint8_t), a buffer of
// bytes and references for the others (T = uint16_t), `limit` long. Symbols before `capacity`
// are taken from the budget.
template <class T>
struct Symbols {
  T* data;
  size_t limit;
  Budget& budget;
  size_t count = 0;
  size_t capacity = 0;

  // Room for `more` symbols past `count`; false when the output has no more.
  bool makeRoom(size_t more) {
    while (capacity - count < more) {
      const size_t got = budget.take(std::min(std::max(more - (capacity - count), kSlice), limit - capacity));
      if (got == 0) return false;
      capacity += got;
    }
    return true;
  }
};

// Output room kept past a match for copying it a word at a time.
constexpr size_t kCopySlack = 32;

// Copies `length` symbols from `distance` back to `to`, `count` symbols into the output, with
// room for kCopySlack more past them when `slack`. Before the first: references for a stretch
// after the first, and for the first stretch a stream that reaches before its start.
template <class T>
bool copyMatch(T* to, size_t count, size_t distance, size_t length, bool slack) {
  if (distance <= count) {
    const T* from = to - distance;
    // Runs of one value, as flat areas filter to.
    if (distance == 1) {
      std::fill(to, to + length, *from);
      return true;
    }
    // Words of 16 bytes, or 8, each of them read after the copy wrote what it holds.
    if (slack && distance * sizeof(T) >= 16) {
      for (size_t i = 0; i < length * sizeof(T); i += 16)
        std::memcpy(reinterpret_cast<uint8_t*>(to) + i, reinterpret_cast<const uint8_t*>(from) + i, 16);
    } else if (slack && distance * sizeof(T) >= 8) {
      for (size_t i = 0; i < length * sizeof(T); i += 8)
        std::memcpy(reinterpret_cast<uint8_t*>(to) + i, reinterpret_cast<const uint8_t*>(from) + i, 8);
    } else {
      // A short pattern, repeated: doubled each time, from whole periods of it.
      size_t done = std::min(distance, length);
      std::memcpy(to, from, done * sizeof(T));
      for (; done < length; done += std::min(done, length - done))
        std::memcpy(to + done, to, std::min(done, length - done) * sizeof(T));
    }
  } else if constexpr (sizeof(T) == 1) {
    return false;
  } else {
    for (size_t i = 0; i < length; ++i) {
      const ptrdiff_t from = ptrdiff_t(count + i) - ptrdiff_t(distance);
      to[i] = from < 0 ? T(kBefore + kWindow + from) : to[ptrdiff_t(i) - ptrdiff_t(distance)];
    }
  }
  return true;
}

// Decodes one block's symbols with these codes, to its end-of-block code. The reader and the
// output's end are kept in locals: a byte store could alias anything else.
template <class T>
bool decodeBlock(BitReader& reader, const Codes& codes, Symbols<T>& out) {
  BitReader bits = reader;
  T* const data = out.data;
  size_t count = out.count, capacity = out.capacity;
  auto makeRoom = [&](size_t more) {
    out.count = count;
    const bool room = out.makeRoom(more);
    capacity = out.capacity;
    return room;
  };
  bool sound = false;
  for (;;) {
    bits.refill();
    if (bits.pastEnd()) break;
    uint32_t extra;
    uint32_t entry = codes.literals.decode(bits, extra);
    if (isLiteral(entry)) {
      if (count == capacity && !makeRoom(1)) break;
      data[count++] = T(entry >> 16);
      // The refill left enough bits for a second code, which is often a literal too.
      entry = codes.literals.decode(bits, extra);
      if (isLiteral(entry)) {
        if (count == capacity && !makeRoom(1)) break;
        data[count++] = T(entry >> 16);
        continue;
      }
      bits.refill();
    }
    if (!(entry & kLengthFlag)) {
      sound = entry & kEndFlag;
      break;
    }
    const size_t length = (entry >> 16) + extra;
    const uint32_t code = codes.distances.decode(bits, extra);
    if (code & kBadFlag) break;
    const size_t distance = (code >> 16) + extra;
    if ((capacity - count < length && !makeRoom(length)) ||
        !copyMatch(data + count, count, distance, length, capacity - count >= length + kCopySlack))
      break;
    count += length;
  }
  reader = bits;
  out.count = count;
  return sound;
}

// A stored block's bytes (RFC 1951 3.2.4), its header bits already taken.
template <class T>
bool copyStored(const uint8_t* data, size_t length, BitReader& bits, Symbols<T>& out) {
  size_t at = size_t((bits.position() + 7) / 8);
  if (at + 4 > length) return false;
  const size_t count = data[at] | data[at + 1] << 8;
  if ((count ^ 0xffff) != size_t(data[at + 2] | data[at + 3] << 8)) return false;
  at += 4;
  if (count > length - at || !out.makeRoom(count)) return false;
  std::copy(data + at, data + at + count, out.data + out.count);
  out.count += count;
  bits = BitReader(data, length, uint64_t(at + count) * 8);
  return true;
}

// The byte each symbol of a stretch stands for, from the kWindow bytes before the stretch: every
// symbol is a literal or a reference, so one table maps both.
struct WindowBytes {
  explicit WindowBytes(const uint8_t* window) {
    for (unsigned v = 0; v < 256; ++v) bytes[v] = uint8_t(v);
    std::memcpy(bytes.data() + kBefore, window, kWindow);
  }
  std::array<uint8_t, 65536> bytes;
};

// Writes a stretch's symbols [first, last) as bytes at `to`, a whole window after the stream's
// start. Copies of a reference carry it on through the stretch, often to its end.
void resolveAfterWindow(const uint16_t* symbols, size_t first, size_t last, uint8_t* to, const WindowBytes& window) {
  for (size_t i = first;;) {
#if defined(__SSE2__)
    // 16 symbols at a time while none is a reference.
    for (; i + 16 <= last; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i + 8));
      const __m128i high = _mm_srli_epi16(_mm_or_si128(a, b), 8);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xffff) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(a, b));
    }
#endif
    if (i == last) return;
    // Else 8 at a time, their bytes gathered into one word rather than stored one by one.
    const size_t end = std::min(last, i + 16);
    for (; i + 8 <= end; i += 8) {
      uint64_t low, high;
      std::memcpy(&low, symbols + i, 8);
      std::memcpy(&high, symbols + i + 4, 8);
      uint64_t bytes = 0;
      for (unsigned k = 0; k < 4; ++k)
        bytes |= uint64_t(window.bytes[low >> (16 * k) & 0xffff]) << (8 * k) |
                 uint64_t(window.bytes[high >> (16 * k) & 0xffff]) << (8 * k + 32);
      std::memcpy(to + i, &bytes, 8);
    }
    for (; i < end; ++i) to[i] = window.bytes[symbols[i]];
  }
}

// Writes a stretch's symbols [first, last) as bytes at `to`, references read from the kWindow
// bytes before `to`, of which `before` exist. False for a reference before the stream's start.
bool resolve(const uint16_t* symbols, size_t first, size_t last, uint8_t* to, size_t before) {
  if (before >= kWindow) {
    resolveAfterWindow(symbols, first, last, to, WindowBytes(to - kWindow));
    return true;
  }
  for (size_t i = first; i < last; ++i) {
    const uint16_t s = symbols[i];
    if (s >= kBefore && kWindow - (s - kBefore) > before) return false;
    to[i] = s < 256 ? uint8_t(s) : to[ptrdiff_t(s - kBefore) - ptrdiff_t(kWindow)];
  }
  return true;
}

// A stretch's first block begins at this bit, counted from the deflate data's start: the
// stream's start for the first stretch, for the others the first dynamic block that findBlock
// sees in the first kFarthestSearch bytes of their share, or kNoStop where there is none and the
// stretch before goes on through that share. zlib's dynamic blocks hold at most 16 K symbols,
// under 100 KiB; a stream of stored or fixed blocks is given up on after that much.
class Stretches {
 public:
  // `count` shares of equal length.
  Stretches(const uint8_t* data, size_t length, size_t count)
      : data_(data), length_(length), count_(count), begins_(new std::atomic<uint64_t>[count]) {
    begins_[0].store(0, std::memory_order_relaxed);
    for (size_t k = 1; k < count; ++k) begins_[k].store(kUnknown, std::memory_order_relaxed);
  }

  // Where share k begins, in bits; share count_ is the data's end.
  uint64_t share(size_t k) const { return uint64_t(length_ * k / count_) * 8; }

  // The search is the same wherever it runs, so the thread that needs a stretch's first block
  // before the stretch's own thread has found it searches too, rather than wait for it.
  uint64_t begin(size_t k, Codes& scratch) const {
    uint64_t bit = begins_[k].load(std::memory_order_acquire);
    if (bit == kUnknown) {
      const uint64_t from = share(k);
      bit = findBlock(data_, length_, from, std::min(share(k + 1), from + kFarthestSearch * 8), scratch);
      begins_[k].store(bit, std::memory_order_release);
    }
    return bit;
  }

  // Where stretch k's decoding stops: the next stretch's first block.
  uint64_t stop(size_t k, Codes& scratch) const {
    for (size_t j = k + 1; j < count_; ++j)
      if (uint64_t bit = begin(j, scratch); bit != kNoStop) return bit;
    return kNoStop;
  }

 private:
  static constexpr uint64_t kUnknown = kNoStop - 1;
  static constexpr uint64_t kFarthestSearch = 128 * 1024;
  const uint8_t* const data_;
  const size_t length_, count_;
  const std::unique_ptr<std::atomic<uint64_t>[]> begins_;
};

// Room for a stretch's symbols, as many as the whole output, mapped: a stretch takes pages as
// it fills them. From the heap, which keeps what it is given back at other places from frame
// to frame, the pages the stretches touched would add up in the process.
class SymbolMemory {
 public:
  explicit SymbolMemory(size_t count) : bytes_(count * sizeof(uint16_t)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint16_t*>(p);
  }
  ~SymbolMemory() {
    if (data_) munmap(data_, bytes_);
  }
  SymbolMemory(const SymbolMemory&) = delete;
  SymbolMemory& operator=(const SymbolMemory&) = delete;

  uint16_t* get() const { return data_; }

 private:
  size_t bytes_;
  uint16_t* data_;
};

// The room of the stretches after the first, kept from one call for the next of the same
// output size: mapped afresh, every 4 KiB a stretch fills would cost a page fault. While kept, the pages the stretches touched stay with the process
// (about twice the output, at two bytes a symbol); a call of another size unmaps them. A call
// while another has the room maps its own.
class Room {
 public:
  Room(size_t count, size_t stretches) : count_(count) {
    {
      Kept& kept = Kept::shared();
      std::lock_guard<std::mutex> lock(kept.mutex);
      if (kept.count == count) memory_ = std::move(kept.memory);
    }
    while (memory_.size() < stretches) memory_.push_back(std::make_unique<SymbolMemory>(count));
  }
  ~Room() {
    Kept& kept = Kept::shared();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.count = count_;
    kept.memory = std::move(memory_);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Null where it could not be mapped.
  uint16_t* stretch(size_t k) const { return memory_[k]->get(); }

 private:
  struct Kept {
    // Never destroyed, like the row pool: a call during exit still finds it.
    static Kept& shared() {
      static Kept& kept = *new Kept;
      return kept;
    }
    std::mutex mutex;
    size_t count = 0;
    std::vector<std::unique_ptr<SymbolMemory>> memory;
  };

  const size_t count_;
  std::vector<std::unique_ptr<SymbolMemory>> memory_;
};

// What one stretch decoded to: its symbols, and after them the bytes ISA-L inflated once the
// window was settled.
struct Decoded {
  uint64_t begin = kNoStop;  // its first block's first bit, kNoStop for a stretch without one
  uint64_t end = 0;          // just past its last block
  bool final = false;        // its last block is the stream's last
  bool sound = false;
  uint16_t* symbols = nullptr;  // stretches after the first
  size_t count = 0;
  const uint8_t* bytes = nullptr;
  size_t inflated = 0;

  size_t size() const { return count + inflated; }
};

// Whether the last kWindow symbols are all bytes: then what follows needs nothing from before
// the stretch, and can be inflated as if the stream began there with them as its dictionary.
// No symbol at or after `clean` is a reference; it moves on as the stretch grows.
bool windowSettled(const Symbols<uint16_t>& out, size_t& clean) {
  const size_t count = out.count;
  for (size_t i = count; i > std::max(clean, count - std::min(count, kWindow));)
    if (out.data[--i] >= 256) {
      clean = i + 1;
      return false;
    }
  return count - clean >= kWindow;
}
bool windowSettled(const Symbols<uint8_t>&, size_t&) { return true; }

// ISA-L's place in the deflate data `data`: the bits it has taken, less those it holds unused.
uint64_t isalPosition(const inflate_state& isal, const uint8_t* data) {
  return uint64_t(isal.next_in - data) * 8 - uint64_t(isal.read_in_length) - 8 * uint64_t(isal.tmp_in_size);
}

// Inflates the rest of a stretch with ISA-L, from the block at `bit` up to `stop`, the next
// stretch's first block, or where that is kNoStop to the stream's last block. Its window is the
// last kWindow symbols, all of them bytes. ISA-L's bytes follow the stretch's symbols: in place
// in the first stretch, in the symbols' room in the others (bytes take half a symbol's room).
template <class T>
void inflateRest(const uint8_t* data, size_t length, uint64_t bit, uint64_t stop, Decoded& stretch,
                 Symbols<T>& out) {
  const uint64_t stopBit = stop == kNoStop ? uint64_t(length) * 8 : stop;
  std::unique_ptr<inflate_state> isal(new (std::nothrow) inflate_state);
  if (!isal || bit >= stopBit) return;
  isal_inflate_init(isal.get());
  if constexpr (sizeof(T) == 2) {
    uint8_t window[kWindow];
    const size_t fromSymbols = std::min(out.count, kWindow);
    const uint16_t* const symbols = out.data + out.count - fromSymbols;
    std::transform(symbols, symbols + fromSymbols, window + kWindow - fromSymbols,
                   [](uint16_t s) { return uint8_t(s); });
    isal_inflate_set_dict(isal.get(), window, kWindow);
  }
  // ISA-L reads whole bytes: the bits of `bit`'s byte from it on go in ahead, as if read. The
  // byte of `stop` is given whole.
  size_t next = size_t(bit / 8);
  if (bit % 8) {
    isal->read_in = data[next++] >> (bit % 8);
    isal->read_in_length = int32_t(8 - bit % 8);
  }
  isal->next_in = const_cast<uint8_t*>(data + next);
  isal->avail_in = uint32_t((stopBit + 7) / 8 - next);
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(out.data + out.count);
  stretch.bytes = bytes;
  for (size_t inflated = 0;;) {
    out.makeRoom(inflated + kSlice);  // as much as the output has left, up to a slice more
    const size_t room = out.capacity - out.count - inflated;
    if (room == 0) return;
    isal->next_out = bytes + inflated;
    isal->avail_out = uint32_t(room);
    if (isal_inflate(isal.get()) != ISAL_DECOMP_OK) return;
    stretch.inflated = inflated = isal->total_out;
    if (isal->block_state == ISAL_BLOCK_FINISH || isal->avail_out > 0) break;
  }
  // Out of input: sound when it ran out just after a block and before the next one's header.
  // With its input used up so, ISA-L waits in ISAL_BLOCK_HDR for the rest of that header,
  // keeping the bits it has of it and the bytes it did not load: the stretch's blocks ended
  // where the next stretch begins when those are exactly the bits after `stop`.
  const uint64_t at = isalPosition(*isal, data);
  stretch.final = isal->block_state == ISAL_BLOCK_FINISH;
  stretch.sound = stretch.final || (isal->block_state == ISAL_BLOCK_HDR && isal->avail_in == 0 && at == stop);
  stretch.end = at;
}

// Decodes blocks from the stretch's first until one is the last of the stream or one ends at or
// past where the next stretch's first begins; exactly there when the guess was right. That is
// asked only once the stretch reaches the next one's share, by when its thread has found it, or
// once ISA-L can inflate the rest, when the window is settled.
template <class T>
void decodeStretch(const uint8_t* data, size_t length, const Stretches& stretches, size_t k,
                   Decoded& stretch, Symbols<T> out) {
  Codes codes;
  const uint64_t nextShare = stretches.share(k + 1);
  uint64_t stop = kNoStop;
  bool stopKnown = false;
  size_t clean = 0;
  BitReader bits(data, length, stretch.begin);
  for (;;) {
    // ISA-L counts its input in 32 bits.
    if (length <= UINT32_MAX && windowSettled(out, clean))
      return inflateRest(data, length, bits.position(), stopKnown ? stop : stretches.stop(k, codes), stretch, out);
    bits.refill();
    const bool last = bits.take(1);
    const unsigned type = bits.take(2);
    bool sound = type == 0   ? copyStored(data, length, bits, out)
                 : type == 1 ? decodeBlock(bits, fixedCodes(), out)
                 : type == 2 && readCodes(bits, codes) && decodeBlock(bits, codes, out);
    if (!sound || bits.pastEnd()) return;
    stretch.count = out.count;
    stretch.end = bits.position();
    if (!last && stretch.end >= nextShare && !stopKnown) {
      // Between blocks: the codes are free to search with.
      stop = stretches.stop(k, codes);
      stopKnown = true;
    }
    if (last || stretch.end >= stop) {
      stretch.final = last;
      stretch.sound = true;
      return;
    }
  }
}

// RFC 1950 2.2: deflate, a window of at most 32 KiB, check bits, no preset dictionary; the
// Adler-32 after the deflate data.
bool zlibHeaderSound(const uint8_t* in, size_t length) {
  return length >= 6 && (in[0] & 15) == 8 && in[0] >> 4 <= 7 && (in[0] << 8 | in[1]) % 31 == 0 &&
         !(in[1] & 0x20);
}

// The Adler-32 a sound zlib stream ends with, most significant byte first.
uint32_t storedAdler(const uint8_t* in, size_t length) {
  const uint8_t* check = in + length - 4;
  return uint32_t(check[0]) << 24 | uint32_t(check[1]) << 16 | uint32_t(check[2]) << 8 | check[3];
}

// Writes a stretch's output [first, last) at `to`, where its first byte goes: the symbols
// through resolve(first, last), false where that fails, the bytes after them as they are.
template <class Resolve>
bool writeStretch(const Decoded& d, size_t first, size_t last, uint8_t* to, Resolve&& resolve) {
  if (first < d.count && !resolve(first, std::min(last, d.count))) return false;
  if (last > d.count) {
    const size_t from = std::max(first, d.count);
    std::memcpy(to + from, d.bytes + (from - d.count), last - from);
  }
  return true;
}

}  // namespace

bool inflateInParts(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t parts) {
  if (parts < 2 || !zlibHeaderSound(in, length)) return false;
  const uint8_t* const deflated = in + 2;
  const size_t deflatedLength = length - 6;

  const Stretches shares(deflated, deflatedLength, parts);
  const Room room(size, parts - 1);
  // Each stretch may leave part of its last slice unused.
  Budget budget(size + parts * kSlice);
  std::vector<Decoded> decoded(parts);
  for (size_t k = 1; k < parts; ++k)
    if (!(decoded[k].symbols = room.stretch(k - 1))) return false;
  auto decode = [&](size_t first, size_t last) {
    Codes scratch;
    for (size_t k = first; k < last; ++k) {
      Decoded& d = decoded[k];
      if ((d.begin = shares.begin(k, scratch)) == kNoStop) continue;
      if (k == 0)
        decodeStretch<uint8_t>(deflated, deflatedLength, shares, k, d, {out, size, budget});
      else
        decodeStretch<uint16_t>(deflated, deflatedLength, shares, k, d, {d.symbols, size, budget});
    }
  };
  video::shareWork(parts, decode);
  std::erase_if(decoded, [](const Decoded& d) { return d.begin == kNoStop; });

  // Each stretch must end where the next one begins, the last must end the stream, and
  // together they must fill the output.
  const size_t n = decoded.size();
  size_t total = 0;
  for (size_t k = 0; k < n; ++k) {
    const Decoded& d = decoded[k];
    const bool last = k + 1 == n;
    if (!d.sound || d.final != last || (!last && d.end != decoded[k + 1].begin)) return false;
    total += d.size();
  }
  if (n < 2 || total != size || (decoded.back().end + 7) / 8 != deflatedLength) return false;

  // The references: every stretch's last kWindow symbols in order, which makes the window of
  // the stretch after it; then the rest of every stretch at once. A stretch before the last
  // shorter than the window would leave the next one's window unsettled: then all in order.
  std::vector<size_t> offsets(n);
  for (size_t k = 1; k < n; ++k) offsets[k] = offsets[k - 1] + decoded[k - 1].size();
  bool shortStretch = false;
  for (size_t k = 1; k + 1 < n; ++k) shortStretch |= decoded[k].size() < kWindow;
  auto tail = [&](const Decoded& d) { return shortStretch ? d.size() : std::min(d.size(), kWindow); };
  auto write = [&](size_t k, size_t first, size_t last) {
    const Decoded& d = decoded[k];
    uint8_t* const to = out + offsets[k];
    return writeStretch(d, first, last, to, [&](size_t from, size_t end) {
      return resolve(d.symbols, from, end, to, offsets[k]);
    });
  };
  for (size_t k = 1; k < n; ++k)
    if (!write(k, decoded[k].size() - tail(decoded[k]), decoded[k].size())) return false;
  std::vector<char> sound(n, 1);
  auto rest = [&](size_t first, size_t last) {
    for (size_t k = std::max<size_t>(first, 1); k < last; ++k) sound[k] = write(k, 0, decoded[k].size() - tail(decoded[k]));
  };
  video::shareWork(n, rest);
  if (std::find(sound.begin(), sound.end(), 0) != sound.end()) return false;

  return libdeflate_adler32(1, out, size) == storedAdler(in, length);
}

}  // namespace platform::graphics::png
