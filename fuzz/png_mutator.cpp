// libFuzzer's mutator for the PNG targets, linked into their fuzzers alone. Raw mutations
// almost never leave a valid zlib stream behind, so most inputs would stop at the inflate; two
// times in three, one compressed payload (png_payloads.h) is inflated, its inflated bytes are
// mutated by libFuzzer, and it is deflated again into chunks with matching CRCs. The third
// time, and for a file without such a payload, the raw bytes are mutated as before.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/png_payloads.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// Payloads that inflate past this are mutated in their first 16 MiB alone, which keeps each
// mutation to milliseconds; real profiles and texts are far smaller.
constexpr size_t kMostInflated = size_t(16) << 20;

size_t mutateStructure(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  std::minstd_rand random(seed);
  const std::vector<uint8_t> file(data, data + size);
  const std::vector<fuzz::ChunkAt> chunks = fuzz::chunksOf(file);
  const std::vector<fuzz::Payload> payloads = fuzz::payloadsOf(file, chunks);
  if (payloads.empty()) return 0;
  const fuzz::Payload& payload = payloads[random() % payloads.size()];

  std::vector<uint8_t> bytes = fuzz::inflated(fuzz::streamOf(file, chunks, payload), kMostInflated);
  const size_t had = bytes.size();
  bytes.resize(std::min(kMostInflated, had + std::max<size_t>(had, 64)));
  bytes.resize(LLVMFuzzerMutate(bytes.data(), had, bytes.size()));

  constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const fuzz::Deflation how{int(random() % 10), 9 + int(random() % 7), kStrategies[random() % 5]};
  const std::vector<uint8_t> stream = fuzz::deflated(bytes, how);
  // The image data stays in as many chunks as it came in, or one time in four, in 1 to 8.
  const size_t pieces = payload.image && random() % 4 == 0 ? 1 + random() % 8
                                                           : payload.chunks.size();
  const std::vector<uint8_t> out = fuzz::withStream(file, chunks, payload, stream, pieces);
  if (stream.empty() || out.size() > maxSize) return 0;
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  if (seed % 3 != 0)
    if (const size_t made = mutateStructure(data, size, maxSize, seed / 3)) return made;
  return LLVMFuzzerMutate(data, size, maxSize);
}
