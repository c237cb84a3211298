#include "platform/media/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/rational.h>
}

#include "platform/media/libav_log.h"
#include "platform/media/prores_alpha_runs.h"
#include "platform/media/prores_frame_header.h"
#include "platform/media/prores_layout.h"
#include "platform/media/prores_strips.h"
#include "platform/media/ycbcr_conversion.h"

namespace platform::media {

namespace {

// Time base and rate for the trial opening in Pipeline::open; the encoder is opened again with
// the track's own once the first frames tell them.
constexpr AVRational kTrialTimeBase{1, 1000};
constexpr AVRational kTrialFrameRate{25, 1};

const char* encoderName(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::proRes4444: return "prores_ks";
    case VideoCodecType::h264: return "libx264";
  }
  return nullptr;
}

AVPixelFormat encoderPixelFormat(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::proRes4444: return AV_PIX_FMT_YUVA444P10LE;
    case VideoCodecType::h264: return AV_PIX_FMT_YUV420P;
  }
  return AV_PIX_FMT_NONE;
}

const char* muxerName(FileType fileType) {
  switch (fileType) {
    case FileType::quickTimeMovie: return "mov";
    case FileType::mpeg4: return "mp4";
  }
  return nullptr;
}

// x264's name for a profile; its level is left for x264 to choose from the size and rate.
const char* x264Profile(ProfileLevel profileLevel) {
  switch (profileLevel) {
    case ProfileLevel::h264HighAutoLevel: return "high";
  }
  return nullptr;
}

// Colour tags in libav's numbering, which is ITU-T H.273's.
AVColorPrimaries avPrimaries(video::ColorPrimaries primaries) {
  switch (primaries) {
    case video::ColorPrimaries::ITU_R_709_2: return AVCOL_PRI_BT709;
  }
  return AVCOL_PRI_UNSPECIFIED;
}

AVColorTransferCharacteristic avTransfer(video::TransferFunction transfer) {
  switch (transfer) {
    case video::TransferFunction::ITU_R_709_2: return AVCOL_TRC_BT709;
  }
  return AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace avMatrix(video::YCbCrMatrix matrix) {
  switch (matrix) {
    case video::YCbCrMatrix::ITU_R_709_2: return AVCOL_SPC_BT709;
  }
  return AVCOL_SPC_UNSPECIFIED;
}

// x264's constant-quality factor for a quality from 0 (smallest file) to 1 (best picture):
// crf = 1 + 50 × √(1 − quality). It falls steadily from 51, x264's coarsest, to 1, its finest
// short of lossless coding (which High profile cannot carry). The square root spends most of
// the scale on the high qualities people ask for: 0.75 gives 26, 0.5 gives 36, and 0.9 gives
// 16.8, in x264's visually lossless range.
double crfForQuality(double quality) { return 1 + 50 * std::sqrt(1 - quality); }

// H.264 codes 4:2:0 pictures in whole chroma samples, so an odd width or height is coded one
// luma sample larger. The container carries the true size, to which decoders crop.
int codedDimension(int64_t size, VideoCodecType codec) {
  int value = static_cast<int>(size);
  return codec == VideoCodecType::h264 ? codedSide420(value) : value;
}

// The encoder's pictures are H.264's whole coded picture, or one ProRes strip.
int encoderHeight(const VideoSettings& settings) {
  if (settings.codec == VideoCodecType::proRes4444)
    return proResStrips(static_cast<int>(settings.height)).rows;
  return codedDimension(settings.height, settings.codec);
}

// The movie file is created once and every later write, read and seek, the faststart pass's
// included, goes to that one descriptor: the path is never opened again, so a path renamed or
// replaced during the run changes nothing about what is written, nor where. Each I/O context the
// muxer uses is a cursor of its own over the descriptor.
struct FileCursor {
  int fd;
  int64_t position = 0;
};

// avio's own buffer size for files.
constexpr int kIOBufferSize = 32768;

int readAt(void* opaque, uint8_t* data, int size) {
  auto& cursor = *static_cast<FileCursor*>(opaque);
  for (;;) {
    ssize_t got = pread(cursor.fd, data, static_cast<size_t>(size), cursor.position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    cursor.position += got;
    return static_cast<int>(got);
  }
}

int writeAt(void* opaque, uint8_t* data, int size) {
  auto& cursor = *static_cast<FileCursor*>(opaque);
  for (int done = 0; done < size;) {
    ssize_t put = pwrite(cursor.fd, data + done, static_cast<size_t>(size - done), cursor.position);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return AVERROR(errno);
    done += static_cast<int>(put);
    cursor.position += put;
  }
  return size;
}

int64_t seekTo(void* opaque, int64_t offset, int whence) {
  auto& cursor = *static_cast<FileCursor*>(opaque);
  struct stat status;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    if (fstat(cursor.fd, &status) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return status.st_size;
    offset += status.st_size;
  } else if (whence == SEEK_CUR) {
    offset += cursor.position;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  return cursor.position = offset;
}

// An I/O context over `fd` from its start, writing when `write` is set; null when out of memory.
AVIOContext* openCursor(int fd, bool write) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  auto* cursor = new (std::nothrow) FileCursor{fd};
  AVIOContext* context = buffer && cursor ? avio_alloc_context(buffer, kIOBufferSize, write, cursor,
                                                               readAt, writeAt, seekTo)
                                          : nullptr;
  if (!context) {
    av_free(buffer);
    delete cursor;
  }
  return context;
}

// Flushes what `context` holds and releases it; the descriptor stays open.
void closeCursor(AVIOContext*& context) {
  if (!context) return;
  avio_flush(context);
  delete static_cast<FileCursor*>(context->opaque);
  av_freep(&context->buffer);
  avio_context_free(&context);
}

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

CodecContextPtr openEncoder(const VideoSettings& settings, AVRational timeBase,
                            AVRational frameRate, bool globalHeader, std::string& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(settings.codec));
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    error = std::strerror(ENOMEM);
    return nullptr;
  }
  context->width = codedDimension(settings.width, settings.codec);
  context->height = encoderHeight(settings);
  context->pix_fmt = encoderPixelFormat(settings.codec);
  context->time_base = timeBase;
  context->framerate = frameRate;
  const ColorProperties& colour = settings.colorProperties;
  context->color_primaries = avPrimaries(colour.colorPrimaries);
  context->color_trc = avTransfer(colour.transferFunction);
  context->colorspace = avMatrix(colour.yCbCrMatrix);
  context->color_range = AVCOL_RANGE_MPEG;
  context->thread_count = 0;  // as many as the machine has
  if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  AVDictionary* options = nullptr;
  if (settings.codec == VideoCodecType::proRes4444) {
    av_dict_set(&options, "profile", "4444", 0);
    av_dict_set(&options, "vendor", "apl0", 0);
    av_dict_set(&options, "alpha_bits", "16", 0);
    // The finest quantiser outright: with alpha the encoder's bit budget never binds, so its
    // per-slice search always settles on 1 anyway, and skipping the search gives the same
    // pictures.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA;
  } else {
    const CompressionProperties& compression = *settings.compressionProperties;
    // The profile name makes x264 refuse anything the profile cannot carry, such as lossless
    // coding in High.
    av_dict_set(&options, "profile", x264Profile(compression.profileLevel), 0);
    av_dict_set(&options, "crf", std::to_string(crfForQuality(compression.quality)).c_str(), 0);
    // The stream's own clock (H.264 Annex E, VUI timing) from the frame rate, with
    // fixed_frame_rate_flag set: num_units_in_tick 1001 and time_scale 60000 at 29.97.
    // Otherwise x264 takes the time base, which counts in the track's fine units, for the tick,
    // and the stream claims 24,000 frames a second at 24; demuxers that time reordered frames
    // by the stream's rate then give them no duration. Timestamps pass through unchanged.
    av_dict_set(&options, "x264-params", "force-cfr=1", 0);
    context->gop_size = static_cast<int>(compression.maxKeyFrameInterval);
    if (!compression.allowFrameReordering) context->max_b_frames = 0;
  }
  clearLibavError();
  int result = avcodec_open2(context.get(), codec, &options);
  av_dict_free(&options);
  if (result < 0) {
    error = describeLibavError(result);
    return nullptr;
  }
  return context;
}

// prores_ks sizes a frame's packet before coding it (encode_init's frame_size_upper_bound): for
// each slice of up to 8 macroblocks, and one more: 2 bytes and 2 per plane, the
// macroblocks' bits at the most the quantiser lets through, and the alpha plane run-coded at 18
// bits a pixel; and 200 bytes for the frame. At quantiser 1 with the 4444 profile's matrices a
// macroblock may take 14256 bits (the encoder's debug log says so): 2 × log2(2048 / q) + 1 bits for
// each coefficient of its 4 luma and 8 chroma blocks.
int64_t proResPacketBound(int64_t width, int64_t height) {
  constexpr int64_t kBitsPerMacroblock = 14256, kLog2MacroblocksPerSlice = 3, kPlanes = 4;
  constexpr int64_t kMacroblocksPerSlice = 1 << kLog2MacroblocksPerSlice;
  constexpr int64_t kAlphaBytesPerSlice = (kMacroblocksPerSlice * 256 * (1 + 16 + 1) + 7) >> 3;
  int64_t slices = (height + 15) / 16 * slicesPerRow(uint32_t(width), kLog2MacroblocksPerSlice);
  return (slices + 1) * (2 + 2 * kPlanes + kMacroblocksPerSlice * kBitsPerMacroblock / 8 +
                         kAlphaBytesPerSlice) +
         200;
}

// The encoder asks for that and AV_INPUT_BUFFER_MIN_SIZE more in a signed 32-bit size, which
// libavcodec refuses beyond INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE ("Invalid minimum required
// packet size"), and which past INT_MAX wraps and is refused as negative.
constexpr int64_t kLargestPacket = int64_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE -
                                   AV_INPUT_BUFFER_MIN_SIZE;

// Ends every slice's alpha data in the ProRes frame of `packet` with its run code, growing the
// packet where a slice needs a byte more for it. A slice stays within its 16-bit index entry: at
// most the bound's 18,874 bytes above.
Outcome endPacketAlphaRuns(AVPacket* packet) {
  std::optional<std::vector<uint32_t>> grown = endAlphaRuns(packet->data,
                                                            static_cast<size_t>(packet->size));
  if (!grown) return Outcome::failed("The encoder wrote a ProRes frame whose alpha cannot be read");
  if (grown->empty()) return Outcome::done();
  int size = packet->size;
  if (int result = av_grow_packet(packet, static_cast<int>(grown->size())); result < 0)
    return Outcome::failed(describeLibavError(result));
  appendRunCodes(packet->data, static_cast<size_t>(size), *grown);
  return Outcome::done();
}

}  // namespace

bool canWrite(FileType fileType, const VideoSettings& settings) {
  // Both containers store a track's width and height in 16 bits (ISO/IEC 14496-12
  // VisualSampleEntry), and so does a ProRes frame header (SMPTE RDD 36).
  constexpr int64_t kLargestSide = 65535;
  if (settings.width <= 0 || settings.height <= 0 || settings.width > kLargestSide ||
      settings.height > kLargestSide)
    return false;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(settings.codec));
  if (!codec) return false;
  const AVOutputFormat* muxer = av_guess_format(muxerName(fileType), nullptr, nullptr);
  if (!muxer || avformat_query_codec(muxer, codec->id, FF_COMPLIANCE_NORMAL) != 1) return false;
  const auto& compression = settings.compressionProperties;
  if (settings.codec == VideoCodecType::proRes4444)
    return !compression && proResPacketBound(settings.width, settings.height) <= kLargestPacket;
  return compression && compression->quality >= 0 && compression->quality <= 1 &&
         compression->maxKeyFrameInterval > 0 && compression->maxKeyFrameInterval <= INT_MAX;
}

struct Pipeline::Impl {
  FileType fileType;
  bool optimizeForNetworkUse;
  VideoSettings settings;

  int fd = -1;  // the movie file
  AVFormatContext* format = nullptr;
  CodecContextPtr encoder;
  AVStream* stream = nullptr;
  // Encoder pictures are recycled: an encoder with threads of its own holds a few at a time,
  // and memory fresh from the system for every picture costs a page fault on each 4 KiB of it.
  AVBufferPool* pictures = nullptr;
  int pictureLinesize[4] = {};
  AVFrame* frame = nullptr;  // the frame's picture
  AVFrame* view = nullptr;   // the strip of it sent to the encoder
  AVPacket* packet = nullptr;
  // How pictures are cut for the encoder: ProRes in strips (prores_strips.h), H.264 whole. A
  // frame of several strips is stitched from their packets, gathered in `stripPackets` as they
  // come, in order, into a buffer from `stitched`: recycled, so that no frame lands on fresh
  // pages, and with room for the whole frame's packet bound, so that the alpha-run pass grows
  // the frame in place.
  Strips strips{1, 0};
  std::vector<AVPacket*> stripPackets;
  std::vector<std::span<const uint8_t>> stripBytes;
  size_t received = 0;
  AVBufferPool* stitched = nullptr;
  // How long each frame handed to the encoder lasts, by presentation time, until its packet
  // comes out: the encoder reorders, and the muxer needs every packet's duration for the
  // track's length. The newest frame's is known once the next frame or the end is; an encoder
  // without delay may give its packet back before that, and `packet` keeps it until then.
  std::map<int64_t, int64_t> durations;
  std::optional<int64_t> newestPts;

  ~Impl() {
    for (AVPacket*& strip : stripPackets) av_packet_free(&strip);
    av_buffer_pool_uninit(&stitched);
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_frame_free(&view);
    av_buffer_pool_uninit(&pictures);
    if (format) {
      closeCursor(format->pb);
      avformat_free_context(format);
    }
    if (fd >= 0) ::close(fd);
  }

  // The muxer's other openings of its file (the faststart pass reads the file back while it
  // moves the media data) get a cursor over the same descriptor.
  static int openAgain(AVFormatContext* format, AVIOContext** context, const char*, int flags,
                       AVDictionary**) {
    *context = openCursor(static_cast<Impl*>(format->opaque)->fd, flags & AVIO_FLAG_WRITE);
    return *context ? 0 : AVERROR(ENOMEM);
  }
  static void closeAgain(AVFormatContext*, AVIOContext* context) { closeCursor(context); }

  bool isProRes() const { return settings.codec == VideoCodecType::proRes4444; }

  // The rows of a picture: a frame's strips one below the other.
  int pictureRows() const { return strips.count * strips.rows; }

  // Sizes the pictures of the encoder's format, its coded width and pictureRows(): every row on a
  // 64-byte boundary, as the widest SIMD loads of the encoders want them; planes one after
  // another in one buffer.
  int preparePictures() {
    int result = av_image_fill_linesizes(pictureLinesize, encoder->pix_fmt, encoder->width);
    if (result < 0) return result;
    for (int& linesize : pictureLinesize) linesize = FFALIGN(linesize, 64);
    uint8_t* planes[4];
    int size = av_image_fill_pointers(planes, encoder->pix_fmt, pictureRows(), nullptr,
                                      pictureLinesize);
    if (size < 0) return size;
    // Encoders may read a little past the last row, as av_frame_get_buffer allows for.
    pictures = av_buffer_pool_init(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE,
                                   av_buffer_alloc);
    return pictures ? 0 : AVERROR(ENOMEM);
  }

  // A picture from the pool in `frame`, which holds none. Its samples are whatever an earlier
  // picture left there.
  int takePicture() {
    frame->buf[0] = av_buffer_pool_get(pictures);
    if (!frame->buf[0]) return AVERROR(ENOMEM);
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = pictureRows();
    std::memcpy(frame->linesize, pictureLinesize, sizeof pictureLinesize);
    return av_image_fill_pointers(frame->data, encoder->pix_fmt, pictureRows(), frame->buf[0]->data,
                                  frame->linesize);
  }

  // How frames are cut, in strips of the encoder's height, and, for frames of several strips, a
  // packet for each strip and the pool of stitched frames.
  int prepareStrips() {
    strips = isProRes() ? proResStrips(static_cast<int>(settings.height))
                        : Strips{1, encoder->height};
    if (strips.count == 1) return 0;
    stripPackets.resize(static_cast<size_t>(strips.count));
    stripBytes.resize(stripPackets.size());
    for (AVPacket*& strip : stripPackets)
      if (!(strip = av_packet_alloc())) return AVERROR(ENOMEM);
    size_t bound = static_cast<size_t>(proResPacketBound(settings.width, settings.height));
    stitched = av_buffer_pool_init(bound + AV_INPUT_BUFFER_PADDING_SIZE, av_buffer_alloc);
    return stitched ? 0 : AVERROR(ENOMEM);
  }

  // Sends strip `strip` of the picture in `frame` to the encoder: a view of its rows, sharing its
  // buffer.
  Outcome sendStrip(int strip);

  // The encoder's next frame in `packet`: its own packet or, for a frame in strips, the strips'
  // packets once the last one is out, to be stitched. EAGAIN or EOF while there is none; the
  // strips taken so far wait for the next call.
  int receive() {
    if (stripPackets.empty()) return avcodec_receive_packet(encoder.get(), packet);
    for (; received < stripPackets.size(); ++received)
      if (int result = avcodec_receive_packet(encoder.get(), stripPackets[received]); result < 0)
        return result;
    received = 0;
    return 0;
  }

  // The frame of the strips in `stripPackets`, stitched into `packet`.
  Outcome stitch() {
    for (size_t i = 0; i < stripPackets.size(); ++i)
      stripBytes[i] = {stripPackets[i]->data, static_cast<size_t>(stripPackets[i]->size)};
    packet->buf = av_buffer_pool_get(stitched);
    int result = packet->buf ? av_packet_copy_props(packet, stripPackets.front()) : AVERROR(ENOMEM);
    std::optional<size_t> size;
    if (result >= 0)
      size = stitchStrips(stripBytes, static_cast<uint32_t>(settings.height), packet->buf->data,
                          packet->buf->size - AV_INPUT_BUFFER_PADDING_SIZE);
    for (AVPacket* strip : stripPackets) av_packet_unref(strip);
    if (result < 0 || !size) {
      av_packet_unref(packet);
      return result < 0 ? Outcome::failed(describeLibavError(result))
                        : Outcome::failed("The encoder wrote ProRes strips that make no frame");
    }
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(*size);
    std::memset(packet->data + packet->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return Outcome::done();
  }

  // The newest frame, if any, lasts until `time`.
  void lastsUntil(int64_t time) {
    if (newestPts) durations[*newestPts] = time - *newestPts;
  }

  Outcome begin(int32_t timescale, int64_t frameDuration);
  Outcome drain();
};

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipeline::~Pipeline() = default;

std::unique_ptr<Pipeline> Pipeline::open(const std::filesystem::path& path, FileType fileType,
                                         bool optimizeForNetworkUse, const VideoSettings& settings,
                                         std::string& error) {
  captureLibavLog();
  if (!openEncoder(settings, kTrialTimeBase, kTrialFrameRate, true, error)) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->fileType = fileType;
  impl->optimizeForNetworkUse = optimizeForNetworkUse;
  impl->settings = settings;
  clearLibavError();
  int result = avformat_alloc_output_context2(&impl->format, nullptr, muxerName(fileType), nullptr);
  if (result < 0) {
    error = describeLibavError(result);
    return nullptr;
  }
  impl->format->opaque = impl.get();
  impl->format->io_open = Impl::openAgain;
  impl->format->io_close = Impl::closeAgain;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  impl->format->pb = openCursor(-1, true);
  if (!impl->format->pb) {
    error = std::strerror(ENOMEM);
    return nullptr;
  }
  // The file is created last, when nothing else can fail, so that a failure leaves none. It is
  // claimed exclusively, so that nothing that appeared at the path since the writer was made is
  // overwritten; it is opened for reading too, which the faststart pass needs whatever the umask
  // leaves of mode 0666.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (impl->fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  static_cast<FileCursor*>(impl->format->pb->opaque)->fd = impl->fd;
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(impl)));
}

Outcome Pipeline::Impl::begin(int32_t timescale, int64_t frameDuration) {
  AVRational frameRate{0, 1};
  av_reduce(&frameRate.num, &frameRate.den, timescale, frameDuration, INT_MAX);
  std::string error;
  encoder = openEncoder(settings, {1, timescale}, frameRate,
                        format->oformat->flags & AVFMT_GLOBALHEADER, error);
  if (!encoder) return Outcome::failed(std::move(error));

  stream = avformat_new_stream(format, nullptr);
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  view = av_frame_alloc();
  if (!stream || !packet || !frame || !view) return Outcome::failed(std::strerror(ENOMEM));
  int result = avcodec_parameters_from_context(stream->codecpar, encoder.get());
  if (result < 0) return Outcome::failed(describeLibavError(result));
  // The picture's true size, not the encoder's: for H.264 with an odd side it is smaller than
  // the coded one, and the sample entry's width and height (ISO/IEC 14496-12 VisualSampleEntry)
  // tell decoders where to crop; ProRes is coded in strips.
  stream->codecpar->width = static_cast<int>(settings.width);
  stream->codecpar->height = static_cast<int>(settings.height);
  stream->time_base = encoder->time_base;
  // Every frame is one progressive picture. QuickTime's sample description says so in a 'fiel'
  // atom (one field), which the mov muxer writes when this is set; the MP4 muxer writes none,
  // and H.264's sequence parameter set says it there.
  stream->codecpar->field_order = AV_FIELD_PROGRESSIVE;

  AVDictionary* options = nullptr;
  // The track counts in the frames' own time scale, and so does the movie, so that every
  // duration in the file is exact (ISO/IEC 14496-12 mvhd, mdhd, elst).
  av_dict_set_int(&options, "video_track_timescale", timescale, 0);
  av_dict_set_int(&options, "movie_timescale", timescale, 0);
  if (optimizeForNetworkUse) av_dict_set(&options, "movflags", "+faststart", 0);
  clearLibavError();
  result = avformat_write_header(format, &options);
  av_dict_free(&options);
  if (result < 0) return Outcome::failed(describeLibavError(result));

  result = prepareStrips();
  if (result >= 0) result = preparePictures();
  if (result < 0) return Outcome::failed(describeLibavError(result));
  return Outcome::done();
}

Outcome Pipeline::begin(int32_t timescale, int64_t frameDuration) {
  return impl_->begin(timescale, frameDuration);
}

Outcome Pipeline::encode(video::PixelBuffer& buffer, int64_t pts) {
  Impl& p = *impl_;
  // An encoder working on frames in threads of its own may still hold the last picture; a
  // picture it has let go of comes back through the pool. Its old samples are not needed, since
  // every one is written below.
  av_frame_unref(p.frame);
  if (int result = p.takePicture(); result < 0) return Outcome::failed(describeLibavError(result));

  // Read where the buffer lies and written straight into the pooled picture, the whole frame at
  // once: no copy of either.
  const int height = static_cast<int>(p.settings.height);
  buffer.lockBaseAddress(video::LockFlags::readOnly);
  const BGRAPixels pixels{static_cast<const uint8_t*>(buffer.baseAddress()), buffer.bytesPerRow(),
                          static_cast<int>(p.settings.width), height};
  Planes picture;
  for (int k = 0; k < 4; ++k) {
    picture.base[k] = p.frame->data[k];
    picture.bytesPerRow[k] = p.frame->linesize[k];
  }
  if (p.isProRes()) {
    convertToYCbCrA444(pixels, picture);
    // The last strip's rows past the picture repeat its last row, as prores_ks pads the partial
    // macroblock row of a picture coded whole; the slices of rows further down are dropped.
    for (int y = height; y < p.pictureRows(); ++y)
      for (int k = 0; k < 4; ++k)
        std::memcpy(picture.base[k] + y * picture.bytesPerRow[k],
                    picture.base[k] + (height - 1) * picture.bytesPerRow[k],
                    static_cast<size_t>(p.settings.width) * 2);
  } else {
    convertToYCbCr420(pixels, picture);
  }
  buffer.unlockBaseAddress(video::LockFlags::readOnly);

  // The buffer's own tags where it has them, the output's otherwise.
  video::Attachments tags = buffer.attachments(video::AttachmentMode::shouldPropagate);
  const ColorProperties& colour = p.settings.colorProperties;
  p.frame->color_primaries = avPrimaries(tags.colorPrimaries.value_or(colour.colorPrimaries));
  p.frame->color_trc = avTransfer(tags.transferFunction.value_or(colour.transferFunction));
  p.frame->colorspace = avMatrix(tags.yCbCrMatrix.value_or(colour.yCbCrMatrix));
  p.frame->color_range = AVCOL_RANGE_MPEG;
  p.frame->pts = pts;
  p.lastsUntil(pts);
  p.newestPts = pts;

  for (int strip = 0; strip < p.strips.count; ++strip) {
    if (Outcome sent = p.sendStrip(strip); !sent.ok()) return sent;
    if (Outcome drained = p.drain(); !drained.ok()) return drained;
  }
  return Outcome::done();
}

Outcome Pipeline::Impl::sendStrip(int strip) {
  clearLibavError();
  int result = av_frame_ref(view, frame);
  if (result >= 0) {
    for (int k = 0; k < 4; ++k) view->data[k] += ptrdiff_t{strip} * strips.rows * view->linesize[k];
    view->height = strips.rows;
    result = avcodec_send_frame(encoder.get(), view);
    av_frame_unref(view);
  }
  if (result < 0) return Outcome::failed(describeLibavError(result));
  return Outcome::done();
}

Outcome Pipeline::Impl::drain() {
  const ColorProperties& colour = settings.colorProperties;
  ColourCodes codes{static_cast<uint8_t>(avPrimaries(colour.colorPrimaries)),
                    static_cast<uint8_t>(avTransfer(colour.transferFunction)),
                    static_cast<uint8_t>(avMatrix(colour.yCbCrMatrix))};
  for (;;) {
    // `packet` is empty unless it holds the one that waited for its duration.
    if (!packet->buf) {
      clearLibavError();
      int result = receive();
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Outcome::done();
      if (result < 0) return Outcome::failed(describeLibavError(result));
      if (!stripPackets.empty())
        if (Outcome stitched = stitch(); !stitched.ok()) return stitched;
    }
    if (packet->pts == newestPts) return Outcome::done();
    if (auto it = durations.find(packet->pts); it != durations.end()) {
      packet->duration = it->second;
      durations.erase(it);
    }
    if (isProRes()) {
      if (int result = av_packet_make_writable(packet); result < 0)
        return Outcome::failed(describeLibavError(result));
      if (!conformFrameHeader(packet->data, static_cast<size_t>(packet->size), codes))
        return Outcome::failed("The encoder wrote a frame without a ProRes frame header");
      if (Outcome ended = endPacketAlphaRuns(packet); !ended.ok()) return ended;
    }
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    clearLibavError();
    if (int result = av_interleaved_write_frame(format, packet); result < 0)
      return Outcome::failed(describeLibavError(result));
  }
}

Outcome Pipeline::finish(int64_t end) {
  Impl& p = *impl_;
  p.lastsUntil(end);
  p.newestPts.reset();
  clearLibavError();
  int result = avcodec_send_frame(p.encoder.get(), nullptr);
  if (result < 0) return Outcome::failed(describeLibavError(result));
  if (Outcome drained = p.drain(); !drained.ok()) return drained;
  clearLibavError();
  result = av_write_trailer(p.format);
  if (result < 0) return Outcome::failed(describeLibavError(result));
  avio_flush(p.format->pb);
  if (p.format->pb->error < 0) return Outcome::failed(describeLibavError(p.format->pb->error));
  closeCursor(p.format->pb);
  // A file that was deleted during the run, or whose path another file took over, was written
  // where no one can reach it: it is not a finished movie.
  struct stat status;
  bool unlinked = fstat(p.fd, &status) == 0 && status.st_nlink == 0;
  // Some file systems report a failed write only here.
  int fd = std::exchange(p.fd, -1);
  if (::close(fd) != 0) return Outcome::failed(std::strerror(errno));
  if (unlinked) return Outcome::failed(std::strerror(ENOENT));
  return Outcome::done();
}

}  // namespace platform::media
