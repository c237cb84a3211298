#pragma once

#include <string_view>

#include "platform/media/asset_writer.h"

// Writes `message` and a line feed to standard error and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);

// The same, with the error's description after `message`, or "unknown error" when there is none.
[[noreturn]] void fail(std::string_view message, const platform::media::ErrorRef& error);
