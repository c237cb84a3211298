/*
 * Ends a run in order: queued frames are appended, the message becomes one line, a file that
 * already holds frames is closed as a playable video, and the process exits.
 */
#include "common/fail.h"

#include <string>

#include "common/frames_in_flight.h"
#include "common/process.h"
#include "common/run_state.h"
#include "platform/media/asset_writer.h"

using namespace run;

namespace media = platform::media;

namespace {

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, don't pass for control
    // characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    else out += c;
  }
  return out;
}

}  // namespace

void fail(std::string_view message) {
  // The frames read before the one that failed come first, as they would one at a time: each is
  // appended, or its own failure is the one reported.
  appendFramesInFlight();
  std::string line = escaped(message);
  line += '\n';
  // finishEndsAtASignal is tested last because it changes what a signal does; it keeps the address
  // of line, valid because this function never returns.
  if (writer && n > 0 && writer->status() == media::AssetWriterStatus::writing &&
      finishEndsAtASignal(&line))
    finishFile();
  writeLineAndExit(line);
}

void fail(std::string_view message, const std::shared_ptr<const platform::media::Error>& error) {
  std::string line(message);
  line += error && !error->localizedDescription.empty() ? error->localizedDescription
                                                        : "unknown error";
  fail(line);
}

void finishFile() {
  input->markAsFinished();
  // With n = 3 the frames start at 0, 1 and 2 × frameDur; ending at 3 × frameDur gives the last
  // its full duration.
  writer->endSessionAtSourceTime(media::makeTime(n * frameDur, timescale));
  done = std::make_unique<std::counting_semaphore<>>(0);
  writer->finishWritingWithCompletionHandler([] { done->release(); });
  done->acquire();
}
