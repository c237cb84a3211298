/*
 * Drives an asset writer through one short video, from opening it to reading its final status. A
 * painter is a stateless function of the frame index, so a given frame looks the same whenever it
 * is painted. `open` builds the writer, input and adaptor in the order they depend on each other;
 * `feed` then draws buffers through `paintedBuffer`, appends them with rising times and closes the
 * writer. Setup failures are thrown, while `feed` reports the writer's own failure as text.
 */
#include "tests/media/movie_support.h"

#include <algorithm>
#include <cstring>
#include <semaphore>
#include <stdexcept>

#include <unistd.h>

namespace media = platform::media;
namespace video = platform::video;

namespace movie {

Painter solid(Bgra colour) {
  return [colour](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t) {
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) std::memcpy(base + y * bytesPerRow + x * 4, &colour, 4);
  };
}

Painter moving() {
  return [](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t index) {
    // Back and forth, never jumping: a jump would read as a change of scene.
    int64_t span = std::max<int64_t>(width - 4, 1);
    // `step` runs over a full there-and-back cycle, and its second half is folded back. At width
    // 20 the span is 16: frame 8 puts the bar at 16, its rightmost place, and frame 10 has step 20
    // and bar 32 - 20 = 12. The span's minimum of 1 keeps the modulus from being zero in narrow
    // pictures.
    int64_t step = (2 * index) % (2 * span);
    int64_t bar = step < span ? step : 2 * span - step;
    for (int64_t y = 0; y < height; ++y) {
      uint8_t* pixel = base + y * bytesPerRow;
      for (int64_t x = 0; x < width; ++x, pixel += 4) {
        // The gradient stays within 40 to 199, so the bar's 255 never blends into it.
        auto level = static_cast<uint8_t>(x >= bar && x < bar + 4 ? 255 : 40 + 160 * x / width);
        pixel[0] = level;
        pixel[1] = level;
        pixel[2] = static_cast<uint8_t>(255 - level);
        pixel[3] = 255;
      }
    }
  };
}

Painter numbered() {
  return [](uint8_t* base, size_t bytesPerRow, int64_t width, int64_t height, int64_t index) {
    // The cast wraps: frame 5 is 40, but frame 32 is 0 again like frame 0, so numbers are distinct
    // only within 32 frames.
    auto grey = static_cast<uint8_t>(8 * index);
    for (int64_t y = 0; y < height; ++y) {
      uint8_t* row = base + y * bytesPerRow;
      std::memset(row, grey, static_cast<size_t>(width) * 4);
      // The memset also wrote the grey into alpha, so opacity is restored here.
      for (int64_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
    }
  };
}

video::PixelBufferRef paintedBuffer(media::PixelBufferAdaptor& adaptor, const Painter& painter,
                                    int64_t index) {
  auto pool = adaptor.pixelBufferPool();
  video::PixelBufferRef buffer;
  if (!pool || pool->createPixelBuffer(buffer) != video::Return::success)
    throw std::runtime_error("no buffer from the pool");
  buffer->lockBaseAddress(video::LockFlags::none);
  auto* base = static_cast<uint8_t*>(buffer->baseAddress());
  // Covers whole rows, padding included, and must come before the painter, which overwrites just
  // the pixels.
  std::memset(base, 0xA5, buffer->bytesPerRow() * static_cast<size_t>(buffer->height()));
  painter(base, buffer->bytesPerRow(), buffer->width(), buffer->height(), index);
  buffer->setAttachment(video::ColorPrimaries::ITU_R_709_2, video::AttachmentMode::shouldPropagate);
  buffer->setAttachment(video::TransferFunction::ITU_R_709_2,
                        video::AttachmentMode::shouldPropagate);
  buffer->setAttachment(video::YCbCrMatrix::ITU_R_709_2, video::AttachmentMode::shouldPropagate);
  buffer->unlockBaseAddress(video::LockFlags::none);
  return buffer;
}

std::string feed(media::AssetWriter& writer, media::AssetWriterInput& input,
                 media::PixelBufferAdaptor& adaptor, int64_t count, int32_t timescale,
                 int64_t frameDur, const Painter& painter, int* waits) {
  // Stays empty without `waits`; each frame is then painted just before its append.
  std::vector<video::PixelBufferRef> ahead;
  if (waits)
    for (int64_t k = 0; k < std::min<int64_t>(count, media::kQueueDepth + 2); ++k)
      ahead.push_back(paintedBuffer(adaptor, painter, k));
  for (int64_t k = 0; k < count; ++k) {
    video::PixelBufferRef buffer = k < int64_t(ahead.size()) ? std::move(ahead[size_t(k)])
                                                             : paintedBuffer(adaptor, painter, k);
    // Counted before the wait, since afterwards the input's earlier state is lost.
    if (!input.isReadyForMoreMediaData() && waits) ++*waits;
    input.waitUntilReadyForMoreMediaData();
    // A refusal still goes through the finishing steps below, so that the writer's error can be
    // returned.
    if (!adaptor.appendPixelBuffer(buffer, media::makeTime(k * frameDur, timescale))) break;
  }
  input.markAsFinished();
  // With 3 frames of 1001 at 30000 the session ends at 3003/30000, giving the last frame its full
  // duration.
  writer.endSessionAtSourceTime(media::makeTime(count * frameDur, timescale));
  // The handler captures this local by reference, so the function must not return before
  // `acquire`. A release that comes first is kept by the semaphore.
  std::binary_semaphore done(0);
  writer.finishWritingWithCompletionHandler([&] { done.release(); });
  done.acquire();
  if (writer.status() == media::AssetWriterStatus::completed) return "";
  auto error = writer.error();
  return error ? error->localizedDescription : "unknown error";
}

Session open(const std::filesystem::path& file, media::FileType fileType,
             const media::VideoSettings& settings) {
  Session s;
  media::ErrorRef error;
  s.writer = media::AssetWriter::create(file, fileType, error);
  if (!s.writer) throw std::runtime_error("create: " + error->localizedDescription);
  s.writer->setShouldOptimizeForNetworkUse(settings.codec == media::VideoCodecType::h264);
  s.input = media::AssetWriterInput::create(media::MediaType::video, settings);
  // The painters write four bytes a pixel in B, G, R, A order, so this format must change together
  // with them.
  video::PixelBufferAttributes attributes{video::kPixelFormatType_32BGRA, settings.width,
                                          settings.height, video::IOSurfaceProperties{}};
  s.adaptor = media::PixelBufferAdaptor::create(s.input, attributes);
  if (!s.writer->canAddInput(s.input)) throw std::runtime_error("canAddInput");
  s.writer->addInput(s.input);
  // The input has to be added before writing starts, and the session can start only after that;
  // time zero matches frame 0 in `feed`.
  if (!s.writer->startWriting())
    throw std::runtime_error("startWriting: " + s.writer->error()->localizedDescription);
  s.writer->startSessionAtSourceTime(media::kTimeZero);
  return s;
}

media::VideoSettings proresSettings(int64_t width, int64_t height) {
  media::VideoSettings settings;
  settings.width = width;
  settings.height = height;
  settings.codec = media::VideoCodecType::proRes4444;
  return settings;
}

media::VideoSettings h264Settings(int64_t width, int64_t height, int64_t keyFrameInterval) {
  media::VideoSettings settings;
  settings.width = width;
  settings.height = height;
  settings.codec = media::VideoCodecType::h264;
  // Values are given by position, so they must follow the order of `CompressionProperties`.
  settings.compressionProperties = media::CompressionProperties{
      0.9, media::ProfileLevel::h264HighAutoLevel, keyFrameInterval, true};
  return settings;
}

}  // namespace movie
