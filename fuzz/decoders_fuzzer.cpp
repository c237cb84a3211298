// The two PNG decoders on the same bytes: the fast path may decode only what libpng decodes, to
// the same size and the same samples, but for the known leniencies of its inflater, and may
// refuse only what libpng refuses. What the fast path leaves to libpng is decoded by libpng alone,
// as the image source does.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/png_payloads.h"
#include "fuzz/png_variants.h"
#include "platform/graphics/png_decode.h"
#include "tests/graphics/graphics_test_util.h"

namespace {

namespace png = platform::graphics::png;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "decoders_fuzzer: %s\n", what);
  std::abort();
}

// Whether zlib, and so libpng, refuses the image data for one of the few things libdeflate
// takes (platform/graphics/png_decode.h): literal/length symbol 286 or 287 in a fixed block, or
// the unused codeword of a code with one (zlib: invalid literal/length code); more than 286
// literal/length or 30 distance codes declared (too many length or distance symbols); the
// unused codeword of a distance code with one (invalid distance code), zlib's only other reason
// for that message being distance symbols 30 and 31, which libdeflate refuses too.
bool zlibRefusesForAKnownLeniency(const std::vector<uint8_t>& file) {
  const std::vector<fuzz::ChunkAt> chunks = fuzz::chunksOf(file);
  const std::vector<fuzz::Payload> payloads = fuzz::payloadsOf(file, chunks);
  if (payloads.empty() || !payloads.front().image) return false;
  std::vector<uint8_t> stream = fuzz::streamOf(file, chunks, payloads.front());
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = stream.data();
  z.avail_in = uInt(stream.size());
  int status = Z_OK;
  static uint8_t sink[1 << 16];
  while (status == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    status = inflate(&z, Z_NO_FLUSH);
  }
  bool known = false;
  if (status == Z_DATA_ERROR && z.msg)
    for (const char* reason : {"invalid literal/length code", "too many length or distance symbols",
                               "invalid distance code"})
      known = known || std::strcmp(z.msg, reason) == 0;
  inflateEnd(&z);
  return known;
}

void compare(const std::vector<uint8_t>& bytes, const platform::graphics::ImageRef& slow) {
  png::FastOutcome outcome;
  platform::graphics::ImageRef fast = png::decodeFast(bytes.data(), bytes.size(), outcome);
  switch (outcome) {
    case png::FastOutcome::decoded:
      require(fast != nullptr, "decoded, yet no image");
      if (!slow && zlibRefusesForAKnownLeniency(bytes)) break;
      require(slow != nullptr, "the fast path decoded a file that libpng refuses");
      require(fast->width() == slow->width() && fast->height() == slow->height(),
              "the two paths disagree on the size");
      require(test::rgbaOf(*fast) == test::rgbaOf(*slow), "the two paths disagree on the samples");
      break;
    case png::FastOutcome::refused:
      require(fast == nullptr, "refused, yet an image");
      require(slow == nullptr, "the fast path refused a file that libpng decodes");
      break;
    case png::FastOutcome::notHandled:
      require(fast == nullptr, "left to libpng, yet an image");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& bytes : fuzz::withMatchingCrcs(data, size)) {
    platform::graphics::ImageRef slow = png::decodeLibpng(bytes.data(), bytes.size());
    compare(bytes, slow);
  }
  return 0;
}
