#include "platform/media/asset_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/media/pipeline.h"

namespace platform::media {

namespace {

ErrorRef makeError(std::string description) {
  return std::make_shared<const Error>(Error{std::move(description)});
}

// `time` counted in units of 1/`timescale`, to the nearest unit.
int64_t ticks(Time time, int32_t timescale) {
  return av_rescale(time.value, timescale, time.timescale);
}

}  // namespace

// Everything a writer shares with its input, its adaptor and its thread. The thread owns the
// pipeline once it runs; the queue, the flags and the error are shared under `mutex`.
struct WriterState : std::enable_shared_from_this<WriterState> {
  struct Frame {
    video::PixelBufferRef buffer;
    int64_t pts;  // in the track's time scale, from the session's start
  };

  WriterState(std::filesystem::path path, FileType fileType)
      : path(std::move(path)), fileType(fileType) {}

  // The caller's thread, before writing starts.
  const std::filesystem::path path;
  const FileType fileType;
  bool optimizeForNetworkUse = false;
  std::weak_ptr<AssetWriterInput> input;
  VideoSettings settings;  // the input's
  std::shared_ptr<video::PixelBufferPool> pool;
  Time sessionStart = kTimeZero;
  std::unique_ptr<Pipeline> pipeline;  // the writer thread's once it runs

  mutable std::mutex mutex;
  std::condition_variable wake;               // for the writer's thread: a frame, or the finish
  mutable std::condition_variable readiness;  // for the caller: room in the queue, or a failure
  std::deque<Frame> queue;
  std::atomic<AssetWriterStatus> status{AssetWriterStatus::unknown};
  ErrorRef error;
  bool inputFinished = false;
  bool finishing = false;
  std::atomic<bool> cancelled{false};
  std::function<void()> completion;
  int32_t timescale = 0;  // the track's, from the first append
  int64_t startTicks = 0;
  std::optional<int64_t> lastPts;
  std::optional<Time> sessionEnd;
  std::thread thread;

  // The first failure sticks; the frames waiting for the thread are dropped with it.
  bool failLocked(std::string description) {
    if (status != AssetWriterStatus::failed) {
      error = makeError(std::move(description));
      status = AssetWriterStatus::failed;
    }
    queue.clear();
    readiness.notify_all();
    return false;
  }

  bool fail(std::string description) {
    std::lock_guard lock(mutex);
    return failLocked(std::move(description));
  }

  bool startWriting() {
    if (status != AssetWriterStatus::unknown) return false;
    std::shared_ptr<AssetWriterInput> in = input.lock();
    if (!in) return fail("The writer has no input");
    if (in->sourceAttributes_) pool = video::PixelBufferPool::create(*in->sourceAttributes_);
    // The thread first: it waits for frames, and the file is made only once nothing else can
    // fail, so that a failure leaves no file.
    try {
      thread = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error& failure) {
      return fail(failure.code().message());
    }
    std::string reason;
    pipeline = Pipeline::open(path, fileType, optimizeForNetworkUse, settings, reason);
    if (!pipeline) {
      {
        std::lock_guard lock(mutex);
        cancelled = true;
        failLocked(std::move(reason));
      }
      wake.notify_one();
      thread.join();
      return false;
    }
    status = AssetWriterStatus::writing;
    return true;
  }

  bool isReadyLocked() const {
    if (status == AssetWriterStatus::failed) return true;
    return status == AssetWriterStatus::writing && !inputFinished && !finishing &&
           queue.size() < kQueueDepth;
  }

  bool isReady() const {
    std::lock_guard lock(mutex);
    return isReadyLocked();
  }

  // Only the writer's thread makes room, and only while writing and not finishing: otherwise a
  // wait would never end.
  bool waitUntilReady() const {
    std::unique_lock lock(mutex);
    readiness.wait(lock, [&] {
      return isReadyLocked() || status != AssetWriterStatus::writing || inputFinished || finishing;
    });
    return isReadyLocked();
  }

  void markAsFinished() {
    std::lock_guard lock(mutex);
    inputFinished = true;
    readiness.notify_all();
  }

  bool append(const video::PixelBufferRef& buffer, Time time) {
    std::lock_guard lock(mutex);
    if (status != AssetWriterStatus::writing || inputFinished || finishing) return false;
    if (!buffer || buffer->width() != settings.width || buffer->height() != settings.height ||
        buffer->pixelFormatType() != video::kPixelFormatType_32BGRA)
      return failLocked("The pixel buffer's size or format differs from the output settings");
    if (time.timescale <= 0) return failLocked("The presentation time is not a valid time");
    if (timescale == 0) {
      timescale = time.timescale;
      startTicks = ticks(sessionStart, timescale);
    }
    int64_t pts = ticks(time, timescale) - startTicks;
    if (pts < 0) return failLocked("A frame is presented before the session starts");
    if (lastPts && pts <= *lastPts)
      return failLocked("A frame's presentation time does not follow the one before");
    if (queue.size() >= kQueueDepth)
      return failLocked("A frame was appended while the input was not ready for more");
    lastPts = pts;
    queue.push_back({buffer, pts});
    wake.notify_one();
    return true;
  }

  void finish(std::function<void()> handler) {
    std::unique_lock lock(mutex);
    if (finishing) return;
    finishing = true;
    completion = std::move(handler);
    wake.notify_one();
    readiness.notify_all();
    if (thread.joinable()) return;
    // A writer that never started still answers on a thread of its own, or on the caller's
    // where no thread can be made.
    try {
      thread = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error&) {
      lock.unlock();
      run();
    }
  }

  // From the writer's destructor: a writer dropped while writing stops where it is and leaves
  // its file unfinished; one that is finishing completes first.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (!thread.joinable()) return;
      if (!finishing) {
        cancelled = true;
        if (status == AssetWriterStatus::writing) status = AssetWriterStatus::cancelled;
      }
      wake.notify_one();
      readiness.notify_all();
    }
    // The completion handler may let go of the last reference to the writer.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }

  // The writer thread. The encoder opens at the rate the first frame's duration gives, known
  // from the time of the frame after it, which stays queued meanwhile, or from the session's
  // end. Every frame is encoded as it is taken, and its buffer goes back to the pool at once.
  void run() {
    bool begun = false;
    while (std::optional<Frame> frame = take()) {
      if (!begun) {
        std::optional<int64_t> next = nextTime();
        if (!next) break;
        begun = begin(*next - frame->pts);
      }
      encode(*frame);
    }
    if (!cancelled) complete(begun, endTicks());
    pipeline.reset();
  }

  // Until there is a frame to take, or the writer is finishing or cancelled.
  void waitForFrame(std::unique_lock<std::mutex>& lock) {
    wake.wait(lock, [&] { return cancelled || finishing || !queue.empty(); });
  }

  // The next frame, or nothing once the writer is finishing with no frames left, or cancelled.
  std::optional<Frame> take() {
    std::unique_lock lock(mutex);
    waitForFrame(lock);
    if (cancelled || queue.empty()) return std::nullopt;
    Frame frame = std::move(queue.front());
    queue.pop_front();
    readiness.notify_all();
    return frame;
  }

  // The time of the frame after the one just taken, which is left in the queue, or the
  // session's end once the writer is finishing. Nothing if the writer is cancelled or the
  // session does not end after its last frame.
  std::optional<int64_t> nextTime() {
    {
      std::unique_lock lock(mutex);
      waitForFrame(lock);
      if (cancelled) return std::nullopt;
      if (!queue.empty()) return queue.front().pts;
    }
    return endTicks();
  }

  // The session's end in the track's time scale. Nothing if there are no frames, or if the end
  // is not set or does not fall after the last frame, which fails the writer.
  std::optional<int64_t> endTicks() {
    std::lock_guard lock(mutex);
    if (!lastPts) return std::nullopt;
    if (sessionEnd && sessionEnd->timescale > 0) {
      int64_t end = ticks(*sessionEnd, timescale) - startTicks;
      if (end > *lastPts) return end;
    }
    failLocked("The session does not end after its last frame");
    return std::nullopt;
  }

  // Opens the encoder for frames of `duration`; false if the writer fails.
  bool begin(int64_t duration) {
    if (status == AssetWriterStatus::failed) return false;
    Outcome begun = pipeline->begin(timescale, duration);
    if (!begun.ok()) fail(begun.reason());
    return begun.ok();
  }

  void encode(const Frame& frame) {
    if (status == AssetWriterStatus::failed) return;
    if (Outcome encoded = pipeline->encode(*frame.buffer, frame.pts); !encoded.ok())
      fail(encoded.reason());
  }

  void complete(bool begun, std::optional<int64_t> end) {
    if (status != AssetWriterStatus::failed) {
      Outcome finished = !pipeline ? Outcome::failed("The writer never started writing")
                         : !begun  ? Outcome::failed("The movie has no frames")
                                   : pipeline->finish(*end);
      if (finished.ok()) status = AssetWriterStatus::completed;
      else fail(finished.reason());
    }
    pipeline.reset();  // closes the file before the handler learns the outcome
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      handler = std::move(completion);
    }
    if (handler) handler();
  }
};

std::shared_ptr<AssetWriterInput> AssetWriterInput::create(MediaType,
                                                           const VideoSettings& outputSettings) {
  return std::shared_ptr<AssetWriterInput>(new AssetWriterInput(outputSettings));
}

bool AssetWriterInput::isReadyForMoreMediaData() const { return writer_ && writer_->isReady(); }

bool AssetWriterInput::waitUntilReadyForMoreMediaData() const {
  return writer_ && writer_->waitUntilReady();
}

void AssetWriterInput::markAsFinished() {
  if (writer_) writer_->markAsFinished();
}

std::shared_ptr<PixelBufferAdaptor> PixelBufferAdaptor::create(
    std::shared_ptr<AssetWriterInput> input,
    const video::PixelBufferAttributes& sourcePixelBufferAttributes) {
  if (!input) return nullptr;
  input->sourceAttributes_ = sourcePixelBufferAttributes;
  return std::shared_ptr<PixelBufferAdaptor>(
      new PixelBufferAdaptor(std::move(input), sourcePixelBufferAttributes));
}

std::shared_ptr<video::PixelBufferPool> PixelBufferAdaptor::pixelBufferPool() const {
  return input_->writer_ ? input_->writer_->pool : nullptr;
}

bool PixelBufferAdaptor::appendPixelBuffer(const video::PixelBufferRef& pixelBuffer,
                                           Time presentationTime) {
  return input_->writer_ && input_->writer_->append(pixelBuffer, presentationTime);
}

std::shared_ptr<AssetWriter> AssetWriter::create(const std::filesystem::path& url,
                                                 FileType fileType, ErrorRef& error) {
  error.reset();
  auto refuse = [&](int code) {
    error = makeError(std::strerror(code));
    return nullptr;
  };
  std::error_code failure;
  std::filesystem::path path = std::filesystem::absolute(url, failure);
  if (failure) return refuse(failure.value());
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) return refuse(S_ISDIR(status.st_mode) ? EISDIR : EEXIST);
  if (errno != ENOENT) return refuse(errno);
  std::filesystem::path folder = path.parent_path();
  if (stat(folder.c_str(), &status) != 0) return refuse(errno);
  if (!S_ISDIR(status.st_mode)) return refuse(ENOTDIR);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return refuse(errno);
  return std::shared_ptr<AssetWriter>(
      new AssetWriter(std::make_shared<WriterState>(std::move(path), fileType)));
}

AssetWriter::~AssetWriter() { state_->stop(); }

void AssetWriter::setShouldOptimizeForNetworkUse(bool optimize) {
  state_->optimizeForNetworkUse = optimize;
}

bool AssetWriter::canAddInput(const std::shared_ptr<AssetWriterInput>& input) const {
  return input && !input->writer_ && !state_->input.lock() &&
         state_->status == AssetWriterStatus::unknown &&
         canWrite(state_->fileType, input->settings_);
}

void AssetWriter::addInput(const std::shared_ptr<AssetWriterInput>& input) {
  if (!canAddInput(input)) return;
  state_->input = input;
  state_->settings = input->settings_;
  input->writer_ = state_;
}

bool AssetWriter::startWriting() { return state_->startWriting(); }

void AssetWriter::startSessionAtSourceTime(Time startTime) { state_->sessionStart = startTime; }

void AssetWriter::endSessionAtSourceTime(Time endTime) {
  std::lock_guard lock(state_->mutex);
  state_->sessionEnd = endTime;
}

void AssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
  state_->finish(std::move(handler));
}

AssetWriterStatus AssetWriter::status() const { return state_->status; }

ErrorRef AssetWriter::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace platform::media
