#pragma once
// The process around the run: its standard descriptors, its signals, its allocation failures and
// the one line it writes before it ends.

#include <string>
#include <string_view>

// Called by main before anything else. Opens /dev/null on whichever of descriptors 0, 1 and 2 is
// closed, keeps a private duplicate of standard error in errFd and points descriptor 2 at
// /dev/null, so that no library's own words reach the caller. Ignores SIGPIPE and SIGXFSZ, so that
// a closed standard-error pipe and a file size limit surface as write errors (EPIPE, EFBIG).
// Catches SIGINT, SIGTERM and SIGHUP, unless they were ignored when the process started (as nohup
// does), noting the first in signalled and making wakeFd readable; the run stops at the next frame
// boundary. Makes every failed allocation end the process with "out of memory for a frame".
void prepareProcess();

// Ends the run through fail() with "interrupted by SIGNAME after N frames" once a signal has been
// caught, the frames in flight appended first; returns at once otherwise.
void stopIfInterrupted();

// For the finish of the file, called just before it starts. A first signal is only noted and the
// finish goes on; the next ends the process at once with the line the finish was to be followed
// by: after a failure `failureLine` (ending in a line feed), which must stay alive until the
// process ends; at the end of the input (no line) the interrupted line. That holds until the
// process ends, after main has returned too. False when two signals have come already: the finish
// is not to be waited for.
bool finishEndsAtASignal(const std::string* failureLine);

// Writes `line`, which ends in a line feed, to errFd and ends the process with status 1 through
// _exit: no static destructors run while the writer's threads may be busy. Safe on any thread: of
// several callers at once, one writes and the others wait for the end.
[[noreturn]] void writeLineAndExit(std::string_view line);
