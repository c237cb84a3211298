#pragma once
// Writing short synthetic movies through the asset writer, as the encoding run feeds it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/media/asset_writer.h"

namespace movie {

struct Bgra {
  uint8_t b, g, r, a;
};

// Paints frame `index` into a locked BGRA buffer, only its first width × 4 bytes of each row.
using Painter = std::function<void(uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height,
                                   int64_t index)>;

// Every pixel of every frame `colour`.
Painter solid(Bgra colour);
// A fixed horizontal gradient with a white bar that moves 2 pixels a frame, back and forth:
// motion without scene changes.
Painter moving();
// Frame k is grey at level 8 × k (mod 256), so that its number can be read back.
Painter numbered();

// Fills `count` frames from the adaptor's pool and appends them as the encoding run does:
// each once the input is ready (waiting for it), frame k at k × frameDur over timescale.
// The bytes after each row's pixels hold garbage, as a reused buffer's may. Then marks the input
// finished, ends the session after the last frame and waits for the completion handler. Stops
// appending at the first refusal. Returns the writer's error text, empty when it completed;
// `waits`, when given, counts the appends that found the input not ready; the first frames, two
// more than the writer queues (the first frame waits for the next one's time before it is
// encoded), are then painted before any is appended and appended back to back, so that the input
// stops being ready however fast the writer is next to the painting.
std::string feed(platform::media::AssetWriter& writer, platform::media::AssetWriterInput& input,
                 platform::media::PixelBufferAdaptor& adaptor, int64_t count, int32_t timescale,
                 int64_t frameDur, const Painter& painter, int* waits = nullptr);

// A buffer from `adaptor`'s pool painted with frame `index` of `painter`.
platform::video::PixelBufferRef paintedBuffer(platform::media::PixelBufferAdaptor& adaptor,
                                              const Painter& painter, int64_t index);

// A started writer for one video track with `settings`, and its input and adaptor.
struct Session {
  std::shared_ptr<platform::media::AssetWriter> writer;
  std::shared_ptr<platform::media::AssetWriterInput> input;
  std::shared_ptr<platform::media::PixelBufferAdaptor> adaptor;
};
// Throws when the writer cannot be made or started.
Session open(const std::filesystem::path& file, platform::media::FileType fileType,
             const platform::media::VideoSettings& settings);

// Settings as the writer session gives them for each format, at `width` × `height`.
platform::media::VideoSettings proresSettings(int64_t width, int64_t height);
platform::media::VideoSettings h264Settings(int64_t width, int64_t height,
                                            int64_t keyFrameInterval);

}  // namespace movie
