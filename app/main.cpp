#include <malloc.h>

#include "app/command_line.h"
#include "app/encoding_run.h"
#include "app/run_state.h"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates a malloc arena of its own, up to eight per CPU. The
  // encoder's and the writer's threads then leave freed blocks scattered over several arenas,
  // and over a long video peak memory creeps up (H.264 at 1080p: 7 % from 100 to 1,000 frames
  // on two CPUs, 2 % with two arenas). Two arenas are plenty: the large buffers are pooled.
  mallopt(M_ARENA_MAX, 2);
  args.assign(argv + 1, argv + argc);
  parseCommandLine();
  return encodingRun();
}
