#include "app/command_line.h"
#include "app/encoding_run.h"
#include "app/run_state.h"

int main(int argc, char** argv) {
  args.assign(argv + 1, argv + argc);
  parseCommandLine();
  return encodingRun();
}
