// Inflating in stretches against libdeflate's in-order inflate on arbitrary bytes: whatever the
// stretches vouch for, libdeflate must decode to the same bytes. The first byte picks the number
// of stretches (2 to 9); the next three the expected size (below 1 MiB, to keep runs quick); the
// rest is the zlib stream.

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/parallel_inflate.h"

namespace {

namespace png = platform::graphics::png;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "inflate_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t parts = 2 + data[0] % 8;
  const size_t expected = (size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16) & 0xfffff;
  const uint8_t* z = data + 4;
  const size_t length = size - 4;

  std::vector<uint8_t> inParts(expected + 16);
  if (!png::inflateInParts(z, length, inParts.data(), expected, parts)) return 0;

  static libdeflate_decompressor* const inflater = libdeflate_alloc_decompressor();
  std::vector<uint8_t> theirs(expected);
  size_t usedIn = 0, usedOut = 0;
  require(libdeflate_zlib_decompress_ex(inflater, z, length, theirs.data(), expected, &usedIn, &usedOut) ==
                  LIBDEFLATE_SUCCESS &&
              usedIn == length && usedOut == expected,
          "vouched for a stream that libdeflate refuses");
  require(std::memcmp(inParts.data(), theirs.data(), expected) == 0, "the stretches' bytes differ from libdeflate's");
  return 0;
}
