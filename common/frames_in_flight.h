#pragma once
// Appending frames in their order, whichever worker finished them first.

#include "platform/video/pixel_buffer.h"

// Appends `frame` as frame n + 1, once the input is ready for it, and counts it. The frames in
// flight, if any, come after it. Fails with "frame N was refused: " and the writer's error when
// the writer has failed or refuses the frame.
void appendFrame(const platform::video::PixelBufferRef& frame);

// Waits for the oldest frame in flight, does what its making left for its turn, and appends it;
// its failure, if it had one, ends the run with its line, and the frames after it are dropped
// unseen.
void appendOldestFrame();

// The same for every frame in flight, oldest first.
void appendFramesInFlight();
