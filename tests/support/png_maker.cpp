#include "tests/support/png_maker.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace test {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  // The CRC covers type and data but not the length.
  uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
  return be32(uint32_t(data.size())) + body + be32(crc);
}

namespace {

int channels(uint8_t colourType) {
  switch (colourType) {
    case 0:
    case 3: return 1;
    case 4: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// Applies filter `type` to `row` given the unfiltered row above (PNG filter definitions).
void filterRow(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp,
               uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    int predictor = 0;
    switch (type) {  // types above 4 are invalid: the row is stored as it is, behind that byte
      case 1: predictor = a; break;
      case 2: predictor = b; break;
      case 3: predictor = (a + b) / 2; break;
      case 4: {
        int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        break;
      }
      default: break;
    }
    out[i] = uint8_t(row[i] - predictor);
  }
}

}  // namespace

size_t rowBytes(const PngRecipe& recipe) {
  // Rounds up to whole bytes: 3 grey pixels of 4 bits are 12 bits, so 2 bytes.
  return (size_t(recipe.width) * channels(recipe.colourType) * recipe.bitDepth + 7) / 8;
}

std::string makePng(const PngRecipe& recipe) {
  const size_t n = rowBytes(recipe);
  if (recipe.samples.size() != n * recipe.height)
    throw std::invalid_argument("makePng: sample count");
  const size_t bpp = std::max<size_t>(1, size_t(channels(recipe.colourType)) * recipe.bitDepth / 8);
  std::vector<uint8_t> raw;
  std::vector<uint8_t> zeros(n, 0);
  for (uint32_t y = 0; y < recipe.height; ++y) {
    int type = !recipe.rowFilters.empty() ? recipe.rowFilters.at(y)
               : recipe.filter >= 0       ? recipe.filter
                                          : int(y % 5);
    const uint8_t* row = recipe.samples.data() + y * n;
    const uint8_t* prior = y ? row - n : zeros.data();
    raw.push_back(uint8_t(type));
    raw.resize(raw.size() + n);
    filterRow(type, row, prior, n, bpp, raw.data() + raw.size() - n);
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(recipe.level);
  std::string z(libdeflate_zlib_compress_bound(compressor, raw.size()), '\0');
  z.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(compressor);

  std::string ihdr = be32(recipe.width) + be32(recipe.height) +
                     std::string{char(recipe.bitDepth), char(recipe.colourType), 0, 0, 0};
  std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + recipe.before;
  size_t piece = recipe.idatSize ? recipe.idatSize : z.size();
  for (size_t at = 0; at < z.size(); at += piece) file += chunk("IDAT", z.substr(at, piece));
  return file + recipe.after + chunk("IEND", "");
}

namespace {

// Deflate's bit order (RFC 1951 3.1.1): values from the least significant bit, Huffman codes
// from the most significant.
struct BitWriter {
  std::string out;
  uint64_t acc = 0;
  int count = 0;

  void bits(uint32_t value, int length) {
    acc |= uint64_t(value) << count;
    for (count += length; count >= 8; count -= 8, acc >>= 8) out += char(acc & 255);
  }
  void code(uint32_t value, int length) {
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= (value >> i & 1) << (length - 1 - i);
    bits(reversed, length);
  }
  void align() { bits(0, (8 - count % 8) % 8); }
};

// Raw deflate of `data` at level 6, ending with `flush`, after `dictionary`.
std::string deflateRaw(const std::string& data, const std::string& dictionary, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         uInt(dictionary.size()));
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int result = deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string incompleteLiteralCodePng(size_t badBlockAt) {
  constexpr uint32_t kWidth = 1024, kHeight = 1400;
  constexpr size_t kLiterals = 1000, kWindow = 32768;
  std::mt19937 random(7);
  std::string rows;
  for (uint32_t y = 0; y < kHeight; ++y) {
    rows += '\0';
    for (uint32_t x = 0; x < kWidth * 3; ++x) rows += char(random() % 64);
  }
  if (badBlockAt + kLiterals > rows.size())
    throw std::invalid_argument("the bad block lies past the rows");

  // The rows before the bad block, ending on a byte boundary (a full flush ends with an empty
  // stored block).
  std::string z = "\x78\x9c";
  if (badBlockAt > 0) z += deflateRaw(rows.substr(0, badBlockAt), "", Z_FULL_FLUSH);

  BitWriter block;
  block.bits(0b100, 3);  // not final, dynamic Huffman
  block.bits(286 - 257, 5), block.bits(2 - 1, 5), block.bits(19 - 4, 4);  // HLIT, HDIST, HCLEN
  // The code length code: lengths 1 and 9 only, one bit each ('0' for 1, '1' for 9).
  for (int symbol : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15})
    block.bits(symbol == 1 || symbol == 9 ? 1 : 0, 3);
  for (int i = 0; i < 286; ++i) block.code(1, 1);  // every literal/length symbol 9 bits long
  for (int i = 0; i < 2; ++i) block.code(0, 1);    // two distance codes of 1 bit
  // With every length 9, the canonical code of symbol s is s.
  for (size_t i = 0; i < kLiterals; ++i) block.code(uint8_t(rows[badBlockAt + i]), 9);
  block.code(256, 9);  // end of block
  block.bits(0, 3);    // an empty stored block, which brings the stream back to a byte boundary
  block.align();
  block.bits(0, 16), block.bits(0xffff, 16);
  z += block.out;

  const size_t resume = badBlockAt + kLiterals;
  const std::string window = badBlockAt > 0 ? rows.substr(resume - std::min(resume, kWindow),
                                                          std::min(resume, kWindow))
                                            : "";
  z += deflateRaw(rows.substr(resume), window, Z_FINISH);
  z += be32(uint32_t(adler32(1, reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size()))));

  const std::string ihdr = be32(kWidth) + be32(kHeight) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
         chunk("IEND", "");
}

}  // namespace test
