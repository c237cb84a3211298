#pragma once
// Cutting standard input into whole PNG files by their chunk framing (PNG, section 5), without
// decoding them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Reads standard input into buf until it holds at least `count` bytes or the input has ended;
// returns whether it holds them. Waits for an input with nothing to read (a non-blocking one
// too) without using the CPU. Fails on a read error, and stops the run once a signal has been
// caught.
bool fill(int64_t count);

// The unsigned big-endian 32-bit number at `offset` in `bytes`.
int64_t u32(const std::vector<uint8_t>& bytes, int64_t offset);

// The next whole PNG file, signature to the end of the IEND chunk's CRC, byte for byte as the
// producer wrote it; nothing at a clean end of the input (up to 7 stray bytes are dropped).
// Fails on input that is not a PNG stream or that ends inside a file, and on a file that holds
// more than its IHDR chunk allows: the largest image data its rows can need and 64 MiB for the
// other chunks (64 KiB until IHDR, the first chunk, has been seen).
std::optional<std::vector<uint8_t>> nextPNG();

// A frame from nextPNG() as bytes to share, whose storage the frames after it reuse once the last
// holder lets go, instead of fresh memory for each frame.
std::shared_ptr<const std::vector<uint8_t>> sharedPNG(std::vector<uint8_t>&& frame);
