#pragma once

#include <string_view>

// Writes `message` and a line feed to standard error and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);
