#pragma once

#include <memory>
#include <string_view>

namespace platform::media {
struct Error;
}

// Ends the process with status 1 and one line on standard error: `message` with every control
// character escaped (\n, \t, \xHH), so that a path or an option name holding one keeps the message
// on its line, and a line feed. The frames in flight, read before the failure, are settled first
// as though each had been handled before the next was read: each is appended, and the first of
// them that fails is reported in place of `message`. When frames have been appended and the
// writer is still writing, the file is then finished with those frames, as at the end of the
// input: a complete video of every frame before the one that failed. A writer that has failed is
// left as it is. Main thread only.
[[noreturn]] void fail(std::string_view message);

// The same, with the error's description after `message`, or "unknown error" when there is none.
[[noreturn]] void fail(std::string_view message,
                       const std::shared_ptr<const platform::media::Error>& error);

// Marks the input finished, ends the session after the n frames appended, and waits until the
// writer has finished the file, or failed to; writer->status() tells which.
void finishFile();
