#include <malloc.h>

#include "app/command_line.h"
#include "app/encoding_run.h"
#include "common/process.h"
#include "common/run_state.h"

using namespace run;

int main(int argc, char** argv) {
  prepareProcess();
  // glibc gives each thread that allocates a malloc arena of its own, up to eight per CPU. The
  // encoder's and the writer's threads then leave freed blocks scattered over several arenas,
  // and over a long video peak memory creeps up. Two arenas are plenty: the large buffers are
  // pooled.
  mallopt(M_ARENA_MAX, 2);
  // glibc gives a block of 128 KiB or more a mapping of its own, and raises that threshold to
  // the size of each such block freed (up to 32 MiB), so where the encoder's blocks land depends
  // on the order its threads happen to free theirs, and the peak with it, from one run to the
  // next. Fixing the threshold where it would end up puts every block under 32 MiB on the heap,
  // the same way in every run, and spares ProRes a fresh mapping, and its page faults, for each
  // packet. The heap keeps freed memory at its top up to twice that, as glibc's own adjustment
  // would.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  args.assign(argv + 1, argv + argc);
  parseCommandLine();
  return encodingRun();
}
