/*
 * Builds a PNG file in memory from a recipe. makePng() filters each row against the unfiltered
 * samples, compresses the result as one zlib stream, cuts that into IDAT chunks and frames them
 * with chunk(). The recipe's extra chunks go in as given, so broken ones stay broken.
 */
#include "tests/support/png_maker.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test {

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  // The CRC covers type and data but not the length.
  uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
  return be32(uint32_t(data.size())) + body + be32(crc);
}

namespace {

int channels(uint8_t colourType) {
  switch (colourType) {
    case 0: case 3: return 1;
    case 4: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// Applies filter `type` to `row` given the unfiltered row above (PNG filter definitions).
void filterRow(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    int predictor = 0;
    switch (type) {  // types above 4 are invalid: the row is stored as it is, behind that byte
      case 1: predictor = a; break;
      case 2: predictor = b; break;
      case 3: predictor = (a + b) / 2; break;
      case 4: {
        // Paeth: distances of a + b - c from a, b and c, ties going to a, then b. With a=10, b=20,
        // c=15 they are 5, 5 and 0, so c is taken.
        int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        break;
      }
      default: break;
    }
    // Wraps modulo 256: 5 - 10 is stored as 251.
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
  if (recipe.samples.size() != n * recipe.height) throw std::invalid_argument("makePng: sample count");
  // Below 8 bits a pixel, filters look back one whole byte, hence the minimum of 1.
  const size_t bpp = std::max<size_t>(1, size_t(channels(recipe.colourType)) * recipe.bitDepth / 8);
  std::vector<uint8_t> raw;
  std::vector<uint8_t> zeros(n, 0);
  for (uint32_t y = 0; y < recipe.height; ++y) {
    // A non-empty rowFilters needs an entry for each row; at() throws when it is short.
    int type = !recipe.rowFilters.empty() ? recipe.rowFilters.at(y) : recipe.filter >= 0 ? recipe.filter : int(y % 5);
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
  // The last piece may be shorter: 25 bytes at idatSize 10 give 10, 10 and 5.
  size_t piece = recipe.idatSize ? recipe.idatSize : z.size();
  for (size_t at = 0; at < z.size(); at += piece) file += chunk("IDAT", z.substr(at, piece));
  return file + recipe.after + chunk("IEND", "");
}

}  // namespace test
