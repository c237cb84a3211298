// Inflating in stretches against libdeflate's in-order inflate: whenever the stretches vouch for
// a stream, they must give exactly its bytes, and they must never vouch for a damaged one.

#include "platform/graphics/parallel_inflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace png = platform::graphics::png;

using Bytes = std::vector<uint8_t>;

// PNG-like rows of 4-byte pixels behind filter type bytes: gradients with a band of flat
// shapes, under grain of +-`grain` (0: none).
Bytes rows(uint32_t width, uint32_t height, int grain) {
  std::mt19937 random(7);
  const size_t stride = size_t(width) * 4 + 1;
  Bytes out(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out.data() + y * stride;
    row[0] = uint8_t(y % 5);
    for (uint32_t x = 0; x < width * 4; ++x) {
      int v = int((x / 4 + y) % 256);
      if ((x / 400 + y / 90) % 3 == 0) v = 40;
      if (grain) v += int(random() % unsigned(2 * grain + 1)) - grain;
      row[1 + x] = uint8_t(v);
    }
  }
  return out;
}

Bytes withZlib(const Bytes& raw, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = unsigned(raw.size());
  z.next_out = out.data();
  z.avail_out = unsigned(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes withLibdeflate(const Bytes& raw, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  Bytes out(libdeflate_zlib_compress_bound(c.get(), raw.size()));
  out.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
  return out;
}

// libdeflate's verdict, as the decoder's in-order route takes it: the whole stream, exactly
// `size` bytes out.
bool inflateInOrder(const Bytes& z, size_t size, Bytes& out) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  out.assign(size, 0);
  size_t usedIn = 0, usedOut = 0;
  return libdeflate_zlib_decompress_ex(d.get(), z.data(), z.size(), out.data(), size, &usedIn, &usedOut) ==
             LIBDEFLATE_SUCCESS &&
         usedIn == z.size() && usedOut == size;
}

// Runs both; false, and a failure, where the stretches vouch for what the in-order inflate
// does not give.
bool inParts(const Bytes& z, size_t size, size_t parts, const std::string& what) {
  Bytes mine(size + 16), theirs;
  const bool vouched = png::inflateInParts(z.data(), z.size(), mine.data(), size, parts);
  if (vouched) {
    EXPECT_TRUE(inflateInOrder(z, size, theirs)) << what << ": vouched for a stream libdeflate refuses";
    mine.resize(size);
    EXPECT_TRUE(mine == theirs) << what << ": bytes differ from libdeflate's";
  }
  return vouched;
}

struct Stream {
  const char* name;
  Bytes (*make)(const Bytes&);
  bool split;  // what renderers' encoders write: many dynamic blocks, so it splits
};

const Stream kStreams[] = {
    {"ZlibLevel1", [](const Bytes& r) { return withZlib(r, 1, Z_DEFAULT_STRATEGY); }, true},
    {"ZlibLevel6", [](const Bytes& r) { return withZlib(r, 6, Z_DEFAULT_STRATEGY); }, true},
    {"ZlibLevel9", [](const Bytes& r) { return withZlib(r, 9, Z_DEFAULT_STRATEGY); }, true},
    {"ZlibFiltered", [](const Bytes& r) { return withZlib(r, 6, Z_FILTERED); }, true},
    {"ZlibHuffmanOnly", [](const Bytes& r) { return withZlib(r, 6, Z_HUFFMAN_ONLY); }, true},
    {"ZlibRunLengths", [](const Bytes& r) { return withZlib(r, 6, Z_RLE); }, false},
    // Only fixed codes, or stored blocks: nothing to find, so nothing to vouch for.
    {"ZlibFixedCodes", [](const Bytes& r) { return withZlib(r, 6, Z_FIXED); }, false},
    {"ZlibStored", [](const Bytes& r) { return withZlib(r, 0, Z_DEFAULT_STRATEGY); }, false},
    {"LibdeflateLevel1", [](const Bytes& r) { return withLibdeflate(r, 1); }, true},
    {"LibdeflateLevel6", [](const Bytes& r) { return withLibdeflate(r, 6); }, true},
    {"LibdeflateLevel12", [](const Bytes& r) { return withLibdeflate(r, 12); }, false},
};

class ParallelInflateTest : public testing::TestWithParam<Stream> {};

// Grainy rows split into 2, 3 and 8 stretches; smooth rows, which deflate to a few long blocks
// and may not split. Whether a stream splits does not depend on the threads there are to run
// the stretches.
TEST_P(ParallelInflateTest, GivesTheInOrderBytes) {
  const Stream& stream = GetParam();
  for (int grain : {12, 0}) {
    const Bytes raw = rows(1000, 700, grain);
    const Bytes z = stream.make(raw);
    const std::string content = std::string(stream.name) + ", grain " + std::to_string(grain);
    for (size_t parts : {2, 3, 8}) {
      const std::string what = content + ", " + std::to_string(parts) + " parts";
      const bool vouched = inParts(z, raw.size(), parts, what);
      if (stream.split && grain) {
        EXPECT_TRUE(vouched) << what << ": did not split";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ParallelInflateTest, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<Stream>& info) { return info.param.name; });

// A sound stream damaged every way: single bit flips all through it (more of them near the
// stretches' shares and the ends), cuts, a byte after it, a wrong Adler-32, a size one off.
TEST(ParallelInflate, NeverVouchesForADamagedStream) {
  const Bytes raw = rows(600, 500, 12);
  const Bytes z = withZlib(raw, 6, Z_DEFAULT_STRATEGY);
  constexpr size_t kParts = 4;
  ASSERT_TRUE(inParts(z, raw.size(), kParts, "sound"));

  std::vector<size_t> flips;
  for (size_t i = 0; i < 400; ++i) flips.push_back(z.size() * i / 400);
  for (size_t k = 0; k <= kParts; ++k)
    for (size_t d = 0; d < 24; ++d) flips.push_back(std::min(z.size() - 1, (z.size() - 6) * k / kParts + d));
  for (size_t at : flips) {
    Bytes damaged = z;
    damaged[at] ^= uint8_t(1 << (at % 8));
    inParts(damaged, raw.size(), kParts, "bit flipped at " + std::to_string(at));
  }
  auto neither = [&](const Bytes& stream, size_t size, const std::string& what) {
    EXPECT_FALSE(inParts(stream, size, kParts, what));
  };
  for (size_t cut : {size_t(1), size_t(4), size_t(5), z.size() / 2, z.size() / 4 * 3})
    neither(Bytes(z.begin(), z.end() - ptrdiff_t(cut)), raw.size(), "cut by " + std::to_string(cut));
  Bytes longer = z;
  longer.push_back(0);
  neither(longer, raw.size(), "a byte after the stream");
  Bytes badSum = z;
  badSum[badSum.size() - 1] ^= 1;
  neither(badSum, raw.size(), "a wrong Adler-32");
  neither(z, raw.size() - 1, "one byte fewer expected");
  neither(z, raw.size() + 1, "one byte more expected");
}

}  // namespace
