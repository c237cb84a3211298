#pragma once
// fail() in the fuzz targets: linked in place of the tool's (fail.cpp), it throws a Failure
// back into the target, so a message ends one input rather than the fuzzer.

#include <string>

namespace fuzz {

struct Failure {
  std::string message;  // as the tool would have written it, without the line feed
};

}  // namespace fuzz
