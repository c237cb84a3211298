// The two PNG decoders on the same bytes, the fast path on each of its routes whatever the rule
// would pick: it may decode only what libpng decodes, to the same size and the same samples,
// and may refuse only what libpng refuses. What the fast path leaves to libpng is decoded by
// libpng alone, as the image source does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

void compare(const std::vector<uint8_t>& bytes, const platform::graphics::ImageRef& slow) {
  png::FastOutcome outcome;
  platform::graphics::ImageRef fast = png::decodeFast(bytes.data(), bytes.size(), outcome);
  switch (outcome) {
    case png::FastOutcome::decoded:
      require(fast != nullptr, "decoded, yet no image");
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
