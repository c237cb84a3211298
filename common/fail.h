#pragma once

#include <memory>
#include <string_view>

namespace platform::media {
struct Error;
}

// Writes `message` and a line feed to standard error and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);

// The same, with the error's description after `message`, or "unknown error" when there is none.
[[noreturn]] void fail(std::string_view message, const std::shared_ptr<const platform::media::Error>& error);
