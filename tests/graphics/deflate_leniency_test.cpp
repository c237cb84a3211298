// The zlib streams that RFC 1951 rules out but libdeflate, the fast path's inflater, reads: the
// fast path decodes them to what their symbols plainly say, where libpng (zlib)
// refuses them. Beside each, the sound stream it departs from, which both decode.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "platform/graphics/png_decode.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"

namespace {

namespace png = platform::graphics::png;

// Bits in deflate's order (RFC 1951 3.1.1): values from their least significant bit, Huffman
// codes from their most significant.
class Bits {
 public:
  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  void code(std::pair<uint32_t, int> code) {
    for (int i = code.second - 1; i >= 0; --i) bit((code.first >> i) & 1);
  }
  std::string bytes() const { return bytes_; }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) bytes_ += '\0';
    bytes_.back() = char(uint8_t(bytes_.back()) | b << used_);
    used_ = (used_ + 1) % 8;
  }
  std::string bytes_;
  int used_ = 0;
};

// The canonical code for each symbol of `lengths` (RFC 1951 3.2.2), 0 bits for those unused.
std::vector<std::pair<uint32_t, int>> canonical(const std::vector<int>& lengths) {
  std::vector<int> count(16);
  for (int length : lengths) count[size_t(length)] += length > 0;
  std::vector<uint32_t> next(16);
  for (size_t bits = 2; bits < 16; ++bits)
    next[bits] = (next[bits - 1] + uint32_t(count[bits - 1])) << 1;
  std::vector<std::pair<uint32_t, int>> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] > 0) codes[s] = {next[size_t(lengths[s])]++, lengths[s]};
  return codes;
}

// Fixed-code symbols (RFC 1951 3.2.6).
std::pair<uint32_t, int> fixedLiteral(uint32_t byte) { return {0x30 + byte, 8}; }
std::pair<uint32_t, int> fixedLength(uint32_t symbol) {
  return symbol < 280 ? std::pair{symbol - 256, 7} : std::pair{0xc0 + symbol - 280, 8};
}
constexpr std::pair<uint32_t, int> kFixedDistance1{0, 5};
constexpr std::pair<uint32_t, int> kFixedEnd{0, 7};

// One final fixed block: a filter byte, two bytes of 0x80 and a match of `symbol` at distance 1.
// Symbols 285, 286 and 287 all read as 258 bytes in libdeflate; only 285 means that.
std::string fixedBlock(uint32_t symbol) {
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  for (uint32_t byte : {0x00, 0x80, 0x80}) b.code(fixedLiteral(byte));
  b.code(fixedLength(symbol));
  b.code(kFixedDistance1);
  b.code(kFixedEnd);
  return b.bytes();
}

// A dynamic block's header (RFC 1951 3.2.7) for these literal/length and distance code lengths,
// as many as given declared, through a code-length code of 0, 1, 2 and 18 (runs of zeros).
std::vector<std::pair<uint32_t, int>> dynamicHeader(Bits& b, bool final,
                                                    const std::vector<int>& literals,
                                                    const std::vector<int>& distances) {
  b.put(final, 1);
  b.put(2, 2);
  b.put(uint32_t(literals.size() - 257), 5);
  b.put(uint32_t(distances.size() - 1), 5);
  constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<int> precode(19);
  for (int s : {0, 1, 2, 18}) precode[size_t(s)] = 2;
  b.put(18 - 4, 4);
  for (int i = 0; i < 18; ++i) b.put(uint32_t(precode[size_t(kOrder[i])]), 3);
  auto pre = canonical(precode);
  std::vector<int> all = literals;
  all.insert(all.end(), distances.begin(), distances.end());
  for (size_t i = 0; i < all.size();) {
    size_t zeros = 0;
    while (i + zeros < all.size() && all[i + zeros] == 0 && zeros < 138) ++zeros;
    if (zeros >= 11) {
      b.code(pre[18]);
      b.put(uint32_t(zeros - 11), 7);
      i += zeros;
    } else {
      b.code(pre[size_t(all[i++])]);
    }
  }
  return canonical(literals);
}

struct Dynamic {
  size_t literalCodes = 286;        // HLIT + 257
  size_t distanceCodes = 1;         // HDIST + 1
  bool unusedDistanceCode = false;  // the codeword that the one-code distance code leaves free
};

// One final dynamic block: a filter byte, 0x80, and a 3-byte match at distance 1, in a code of
// four 2-bit literal/length codes and a one-code distance code (of 1 bit, RFC 1951 3.2.7).
std::string dynamicBlock(const Dynamic& d) {
  std::vector<int> literals(d.literalCodes), distances(d.distanceCodes);
  for (size_t s : {0x00, 0x80, 256, 257}) literals[s] = 2;
  distances[0] = 1;
  Bits b;
  auto lit = dynamicHeader(b, true, literals, distances);
  b.code(lit[0x00]);
  b.code(lit[0x80]);
  b.code(lit[257]);
  b.code({d.unusedDistanceCode ? 1 : 0, 1});
  b.code(lit[256]);
  return b.bytes();
}

// A first block whose literal/length code has one code, end of block, of 1 bit: it ends at the
// free codeword when `unused`; then a fixed block with the rows of dynamicBlock().
std::string oneCodeLiteralBlocks(bool unused) {
  std::vector<int> literals(257), distances(1);
  literals[256] = 1;
  Bits b;
  dynamicHeader(b, false, literals, distances);
  b.code({unused ? 1 : 0, 1});
  b.put(1, 1);
  b.put(1, 2);
  for (uint32_t byte : {0x00, 0x80}) b.code(fixedLiteral(byte));
  b.code(fixedLength(257));
  b.code(kFixedDistance1);
  b.code(kFixedEnd);
  return b.bytes();
}

// An RGBA file of `width` x 1 whose image data is `deflated`, in a zlib stream whose Adler-32
// is that of the rows it must give: a filter byte 0 and every sample 0x80.
std::string rgbaFile(uint32_t width, const std::string& deflated) {
  std::string rows = '\0' + std::string(width * 4, '\x80');
  uint32_t adler = uint32_t(
      adler32(1, reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size())));
  std::string ihdr = test::be32(width) + test::be32(1) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + test::chunk("IHDR", ihdr) +
         test::chunk("IDAT", "\x78\x9c" + deflated + test::be32(adler)) + test::chunk("IEND", "");
}

struct LeniencyCase {
  std::string name;
  std::string png;
  uint32_t width;
  bool sound;  // RFC 1951 allows it, and libpng decodes it too
};

void PrintTo(const LeniencyCase& c, std::ostream* os) { *os << c.name; }

class DeflateLeniency : public testing::TestWithParam<LeniencyCase> {};

TEST_P(DeflateLeniency, DecodesOnTheFastPathWhereLibpngRefusesWhatIsUnsound) {
  const LeniencyCase& c = GetParam();
  const std::vector<uint8_t> bytes(c.png.begin(), c.png.end());
  const std::vector<uint8_t> expected(size_t(c.width) * 4, 0x80);
  png::FastOutcome outcome;
  platform::graphics::ImageRef fast = png::decodeFast(bytes.data(), bytes.size(), outcome);
  ASSERT_EQ(outcome, png::FastOutcome::decoded);
  EXPECT_EQ(test::rgbaOf(*fast), expected);
  platform::graphics::ImageRef image = test::decodePng(c.png);
  ASSERT_TRUE(image);
  EXPECT_EQ(test::rgbaOf(*image), expected);
  platform::graphics::ImageRef slow = png::decodeLibpng(bytes.data(), bytes.size());
  ASSERT_EQ(slow != nullptr, c.sound);
  if (c.sound) {
    EXPECT_EQ(test::rgbaOf(*slow), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DeflateLeniency,
    testing::Values(LeniencyCase{"FixedBlockLength258", rgbaFile(65, fixedBlock(285)), 65, true},
                    LeniencyCase{"FixedBlockSymbol286", rgbaFile(65, fixedBlock(286)), 65, false},
                    LeniencyCase{"FixedBlockSymbol287", rgbaFile(65, fixedBlock(287)), 65, false},
                    LeniencyCase{"Declares286LengthCodes", rgbaFile(1, dynamicBlock({})), 1, true},
                    LeniencyCase{"Declares287LengthCodes",
                                 rgbaFile(1, dynamicBlock({.literalCodes = 287})), 1, false},
                    LeniencyCase{"Declares288LengthCodes",
                                 rgbaFile(1, dynamicBlock({.literalCodes = 288})), 1, false},
                    LeniencyCase{"Declares30DistanceCodes",
                                 rgbaFile(1, dynamicBlock({.distanceCodes = 30})), 1, true},
                    LeniencyCase{"Declares31DistanceCodes",
                                 rgbaFile(1, dynamicBlock({.distanceCodes = 31})), 1, false},
                    LeniencyCase{"Declares32DistanceCodes",
                                 rgbaFile(1, dynamicBlock({.distanceCodes = 32})), 1, false},
                    LeniencyCase{"UnusedCodewordOfAOneCodeDistanceCode",
                                 rgbaFile(1, dynamicBlock({.unusedDistanceCode = true})), 1, false},
                    LeniencyCase{"UsedCodewordOfAOneCodeLiteralCode",
                                 rgbaFile(1, oneCodeLiteralBlocks(false)), 1, true},
                    LeniencyCase{"UnusedCodewordOfAOneCodeLiteralCode",
                                 rgbaFile(1, oneCodeLiteralBlocks(true)), 1, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
