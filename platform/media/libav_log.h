#pragma once
// The libav libraries' messages: none reaches the terminal, and the last error-level line of the
// calling thread is kept so that a failure can be told in the library's own words.

#include <string>

namespace platform::media {

// Routes every libav message into the keeper below. Idempotent, any thread.
void captureLibavLog();

// Forgets what the calling thread's libav calls have said so far.
void clearLibavError();

// Words for a failed libav call on this thread that returned `code` (an AVERROR). For a system
// error other than an invalid argument, the system's text ("No space left on device"); otherwise
// the library's last error line since clearLibavError, and the code's text when it said none.
std::string describeLibavError(int code);

}  // namespace platform::media
