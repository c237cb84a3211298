#include "common/fail.h"

#include "fuzz/failure.h"
#include "platform/media/asset_writer.h"

void fail(std::string_view message) { throw fuzz::Failure{std::string(message)}; }

// Both overloads stand in for the tool's: with one of them missing, the linker would pull the
// tool's fail.o out of librun_state.a for the other and stop on the duplicate.
void fail(std::string_view message, const std::shared_ptr<const platform::media::Error>& error) {
  std::string line(message);
  line += error && !error->localizedDescription.empty() ? error->localizedDescription
                                                        : "unknown error";
  fail(line);
}
