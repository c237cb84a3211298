#pragma once

#include <cstdint>

// Replaces the file at outPath and starts a writer session for `format` at the first frame's
// size, setting writer, input and adaptor. Fails with a one-line message when the writer
// refuses.
void start(int64_t width, int64_t height);
