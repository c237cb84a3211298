#include "app/encoding_run.h"

#include "app/fail.h"
#include "app/run_state.h"
#include "pngstream/png_stream.h"

int encodingRun() {
  while (auto frame = nextPNG()) {
    ++n;
  }
  if (!writer) fail("no frames were received");
  return 0;
}
