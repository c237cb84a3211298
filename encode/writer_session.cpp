#include "encode/writer_session.h"

#include <filesystem>
#include <system_error>

#include "common/fail.h"
#include "common/run_state.h"
#include "platform/media/asset_writer.h"

using namespace run;

namespace media = platform::media;
namespace video = platform::video;

void start(int64_t width, int64_t height) {
  std::error_code ignored;
  std::filesystem::path url = std::filesystem::absolute(outPath, ignored);

  // Only what can be replaced without loss is removed: a regular file, or a symbolic link (the
  // link itself, never its target). A folder named as the output stays with all it holds, and
  // the writer then refuses the path. A file that cannot be removed (a read-only mount, a folder
  // the user may not write) is refused for the removal's own reason.
  auto type = std::filesystem::symlink_status(url, ignored).type();
  if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink) {
    std::error_code removal;
    std::filesystem::remove(url, removal);
    if (removal) fail("can't write " + outPath + ": " + removal.message());
  }

  bool prores = format == "prores4444";
  media::ErrorRef error;
  writer = media::AssetWriter::create(
      url, prores ? media::FileType::quickTimeMovie : media::FileType::mpeg4, error);
  if (!writer) fail("can't write " + outPath + ": ", error);

  media::VideoSettings settings;
  settings.width = width;
  settings.height = height;
  settings.colorProperties = colour;
  if (prores) {
    settings.codec = media::VideoCodecType::proRes4444;
  } else {
    settings.codec = media::VideoCodecType::h264;
    media::CompressionProperties compression;
    compression.quality = 0.9;
    compression.profileLevel = media::ProfileLevel::h264HighAutoLevel;
    compression.maxKeyFrameInterval = static_cast<int64_t>(rounded * 2);
    compression.allowFrameReordering = true;
    settings.compressionProperties = compression;
    writer->setShouldOptimizeForNetworkUse(true);
  }

  input = media::AssetWriterInput::create(media::MediaType::video, settings);
  input->setExpectsMediaDataInRealTime(false);

  video::PixelBufferAttributes attributes;
  attributes.pixelFormatType = video::kPixelFormatType_32BGRA;
  attributes.width = width;
  attributes.height = height;
  attributes.ioSurfaceProperties = video::IOSurfaceProperties{};
  adaptor = media::PixelBufferAdaptor::create(input, attributes);

  if (!writer->canAddInput(input)) fail("the encoder refused these settings");
  writer->addInput(input);
  if (!writer->startWriting()) fail("couldn't start: ", writer->error());
  writer->startSessionAtSourceTime(media::kTimeZero);
}
