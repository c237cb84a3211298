#include "app/fail.h"

#include "fuzz/failure.h"

void fail(std::string_view message) { throw fuzz::Failure{std::string(message)}; }
