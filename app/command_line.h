#pragma once
// The command line: options, their validation, and the frame timing derived from --fps.

#include <string>

// Reads `text` as strtod does under the "C" locale, requiring all of it to be consumed;
// returns 0 when it does not read as a number.
double readNumber(const std::string& text);

// Consumes args into format, fps and outPath, validates them, and sets the frame timing.
// Fails with a one-line message on any problem.
void parseCommandLine();

// Sets rounded, isNTSC, timescale and frameDur from fps.
void computeTiming();
