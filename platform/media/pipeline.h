#pragma once
// The writer's encoder and muxer: BGRA buffers in, one finished movie file out. Built on
// libavcodec and libavformat, which this header keeps to itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/asset_writer.h"

namespace platform::media {

// Whether a file of `fileType` can hold one track with `settings`, as far as can be told without
// opening the encoder: the encoder is built in, the container takes its codec, the size is
// positive, the encoder can size its packets for it, and the compression properties fit the
// codec.
bool canWrite(FileType fileType, const VideoSettings& settings);

// What a step of the pipeline came to: done, or failed, with the reason in the encoder's, the
// muxer's or the system's words.
class [[nodiscard]] Outcome {
 public:
  static Outcome done() { return Outcome(); }
  static Outcome failed(std::string reason) { return Outcome(std::move(reason)); }
  bool ok() const { return !reason_; }
  // Why the step failed; only for an outcome that is not ok().
  const std::string& reason() const { return *reason_; }

 private:
  Outcome() = default;
  explicit Outcome(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> reason_;
};

class Pipeline {
 public:
  // Opens the encoder once to learn whether it takes `settings`, then creates the file at `path`
  // (absolute; nothing may exist there yet), last, so that a failure leaves none. Every later
  // write and read of the file, the muxer's own included, goes through the descriptor that
  // created it. Null, with `error` set to the encoder's or the system's words, on failure.
  // `settings` must pass canWrite.
  static std::unique_ptr<Pipeline> open(const std::filesystem::path& path, FileType fileType,
                                        bool optimizeForNetworkUse, const VideoSettings& settings,
                                        std::string& error);
  // Releases everything and closes the file, finished or not.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // From here on, one thread at a time (the writer's).

  // Opens the encoder for a track counting in units of 1/`timescale` and writes the container
  // header. `frameDuration`, the first frame's, in the same units, gives the nominal rate from
  // which H.264 picks its level. Called once, before the first encode.
  Outcome begin(int32_t timescale, int64_t frameDuration);

  // Converts `buffer` (the settings' size, BGRA) and encodes it, presented at `pts` in units of
  // the track's time scale; presentation times must increase. The frame before lasts until
  // `pts`. The buffer is not needed once this returns.
  Outcome encode(video::PixelBuffer& buffer, int64_t pts);

  // Drains the encoder with the last frame lasting until `end`, after its presentation time,
  // writes the movie's index and closes the file. Fails with "No such file or directory" when the
  // file has no name left by then (deleted, or its path taken by another file).
  Outcome finish(int64_t end);

 private:
  struct Impl;
  explicit Pipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
