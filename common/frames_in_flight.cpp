/*
 * Each queued frame is taken off the front, awaited, completed on this thread if need be, and
 * stamped with a time computed from n.
 */
#include "common/frames_in_flight.h"

#include "common/fail.h"
#include "common/run_state.h"

using namespace run;

void appendFrame(const platform::video::PixelBufferRef& frame) {
  // A writer that has failed stops the wait, and then refuses the frame.
  input->waitUntilReadyForMoreMediaData();
  if (!adaptor->appendPixelBuffer(frame, platform::media::makeTime(n * frameDur, timescale))) {
    // Emptied first because fail would append the later frames and frameLabel counts them: with n
    // = 5 and 2 queued it would say frame 8, not 6.
    inFlight.clear();
    fail(frameLabel() + " was refused: ", writer->error());
  }
  ++n;
}

void appendOldestFrame() {
  std::shared_ptr<FrameInFlight> frame = std::move(inFlight.front());
  inFlight.pop_front();
  frame->done.acquire();
  if (frame->failure.empty() && frame->atItsTurn) frame->atItsTurn(*frame);
  if (!frame->failure.empty()) {
    inFlight.clear();
    fail(frame->failure);
  }
  appendFrame(frame->buffer);
}

void appendFramesInFlight() {
  while (!inFlight.empty()) appendOldestFrame();
}
