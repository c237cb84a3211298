#pragma once
// The asset writer: writes one video track, fed with pixel buffers, into a QuickTime movie or an
// MP4 file.
//
// Order of use (every call on one thread, the caller's, except where said):
//   AssetWriter::create, setShouldOptimizeForNetworkUse, AssetWriterInput::create,
//   setExpectsMediaDataInRealTime, PixelBufferAdaptor::create, canAddInput, addInput,
//   startWriting, startSessionAtSourceTime,
//   then per frame: isReadyForMoreMediaData (or waitUntilReadyForMoreMediaData), appendPixelBuffer;
//   then markAsFinished, endSessionAtSourceTime, finishWritingWithCompletionHandler.
//
// Encoding and writing happen on the writer's own thread. appendPixelBuffer returns at once;
// isReadyForMoreMediaData is false while the writer has enough frames in hand. After any
// failure, status() is failed, error() says why, and every later append returns false.
// Dropping the writer while it writes stops its thread and leaves the file unfinished; while
// it finishes, the drop waits for the end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/time.h"
#include "platform/video/pixel_buffer.h"

namespace platform::media {

// What went wrong, in words a person can act on.
struct Error {
  std::string localizedDescription;
};
using ErrorRef = std::shared_ptr<const Error>;

enum class FileType { quickTimeMovie, mpeg4 };
enum class MediaType { video };
enum class VideoCodecType { proRes4444, h264 };
enum class ProfileLevel { h264HighAutoLevel };

struct ColorProperties {
  video::ColorPrimaries colorPrimaries = video::ColorPrimaries::ITU_R_709_2;
  video::TransferFunction transferFunction = video::TransferFunction::ITU_R_709_2;
  video::YCbCrMatrix yCbCrMatrix = video::YCbCrMatrix::ITU_R_709_2;
};

// Encoder settings; H.264 only.
struct CompressionProperties {
  double quality = 0;  // 0 (smallest) to 1 (best)
  ProfileLevel profileLevel = ProfileLevel::h264HighAutoLevel;
  int64_t maxKeyFrameInterval = 0;  // in frames
  bool allowFrameReordering = false;
};

struct VideoSettings {
  int64_t width = 0;
  int64_t height = 0;
  ColorProperties colorProperties;
  VideoCodecType codec = VideoCodecType::h264;
  std::optional<CompressionProperties> compressionProperties;
};

enum class AssetWriterStatus : int {
  unknown = 0,
  writing = 1,
  completed = 2,
  failed = 3,
  cancelled = 4,
};

struct WriterState;

class AssetWriterInput {
 public:
  static std::shared_ptr<AssetWriterInput> create(MediaType mediaType,
                                                  const VideoSettings& outputSettings);

  const VideoSettings& outputSettings() const { return settings_; }
  void setExpectsMediaDataInRealTime(bool realTime) { realTime_ = realTime; }
  bool expectsMediaDataInRealTime() const { return realTime_; }

  // True while the writer can take another frame: false while it holds kQueueDepth frames that
  // its thread has not taken yet, and true again as the encoder drains. False before writing
  // starts and once the input is finished. True once the writer has failed, so that a caller
  // waiting for readiness makes its next append and learns of the failure from it.
  bool isReadyForMoreMediaData() const;
  // Blocks until isReadyForMoreMediaData() is true, as the writer's thread takes a frame or the
  // writer fails, and returns true; returns false at once where the input can never be ready
  // again without the caller (before writing starts, once the input is finished or the writer
  // finishing or cancelled).
  bool waitUntilReadyForMoreMediaData() const;
  // No more frames will come.
  void markAsFinished();

 private:
  friend class AssetWriter;
  friend class PixelBufferAdaptor;
  friend struct WriterState;
  explicit AssetWriterInput(const VideoSettings& settings) : settings_(settings) {}

  VideoSettings settings_;
  bool realTime_ = false;
  std::optional<video::PixelBufferAttributes> sourceAttributes_;  // of the adaptor made for it
  std::shared_ptr<WriterState> writer_;                           // set by addInput
};

// Frames an input holds for the writer's thread before it stops being ready for more. The
// encoders keep frames of their own in flight, so one waiting frame is enough, and holds the
// fewest frames.
inline constexpr size_t kQueueDepth = 1;

class PixelBufferAdaptor {
 public:
  static std::shared_ptr<PixelBufferAdaptor> create(
      std::shared_ptr<AssetWriterInput> input,
      const video::PixelBufferAttributes& sourcePixelBufferAttributes);

  // Buffers with the source attributes. Null until the writer has started writing.
  std::shared_ptr<video::PixelBufferPool> pixelBufferPool() const;

  // Queues the buffer, presented at `presentationTime`, and returns at once. The writer keeps
  // a reference until it has encoded the buffer; the caller must not touch its memory again.
  // Presentation times must increase and lie at or after the session's start; the first
  // append's timescale becomes the track's. False when the writer cannot take the buffer:
  // when it is not writing, finishing or its input is finished (nothing else changes), or
  // when it has failed; a buffer of another size or format, a time that is invalid or not
  // after the last, or an append while not ready fails the writer. error() then says why.
  bool appendPixelBuffer(const video::PixelBufferRef& pixelBuffer, Time presentationTime);

 private:
  PixelBufferAdaptor(std::shared_ptr<AssetWriterInput> input,
                     const video::PixelBufferAttributes& attributes)
      : input_(std::move(input)), attributes_(attributes) {}

  std::shared_ptr<AssetWriterInput> input_;
  video::PixelBufferAttributes attributes_;
};

class AssetWriter {
 public:
  // A writer for a new file at `url`. Null, with `error` set, when nothing can be written
  // there: something already exists at the path, or its folder is missing or not writable.
  static std::shared_ptr<AssetWriter> create(const std::filesystem::path& url, FileType fileType,
                                             ErrorRef& error);
  ~AssetWriter();

  // Puts the movie's index before its media data, so that playback can start before the
  // whole file has arrived.
  void setShouldOptimizeForNetworkUse(bool optimize);

  // Whether the input's settings can be honoured by this writer; one video input at most.
  bool canAddInput(const std::shared_ptr<AssetWriterInput>& input) const;
  void addInput(const std::shared_ptr<AssetWriterInput>& input);

  // Starts the writer's thread, opens the encoder once to check that it takes the input's
  // settings, and creates the file, last. The encoder proper and the container header follow on
  // that thread once the first frame's time scale and duration are known. From then on the file
  // is reached through the descriptor that created it alone, never by its path again. False,
  // with error() set, on failure (a thread that cannot be made included); the writer leaves no
  // file of its own then.
  bool startWriting();
  void startSessionAtSourceTime(Time startTime);
  // The last frame lasts until `endTime`.
  void endSessionAtSourceTime(Time endTime);

  // Returns at once. Flushes the encoder, completes and closes the file, then calls `handler`
  // once, on the writer's thread, whether finishing succeeded or failed (for a writer that never
  // started, on a thread of its own, or on the caller's where none can be made). The session must have
  // been ended after the last frame. A file deleted meanwhile, or whose path another file took,
  // fails the writer: it is nowhere to be found. Later calls do nothing.
  void finishWritingWithCompletionHandler(std::function<void()> handler);

  AssetWriterStatus status() const;
  ErrorRef error() const;  // null when nothing went wrong

 private:
  explicit AssetWriter(std::shared_ptr<WriterState> state) : state_(std::move(state)) {}
  std::shared_ptr<WriterState> state_;
};

}  // namespace platform::media
