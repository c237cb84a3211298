/*
 * Codes pictures with prores_ks, decodes ProRes frames with FFmpeg and compares the results sample
 * by sample. Frames, packets and codec contexts sit in Ptr, so every early return frees them. Each
 * call of encode or decode opens a context of its own, so no coder state passes from one call to
 * the next. Failures come back as null, nullopt or an empty vector for the caller to check.
 */
#include "tests/media/prores_codec.h"

#include <cstring>

#include "platform/media/prores_alpha_runs.h"

namespace prores {

Ptr<AVFrame> picture(int width, int height) {
  Ptr<AVFrame> frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUVA444P10LE;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

uint16_t* row(const AVFrame& frame, int plane, int y) {
  return reinterpret_cast<uint16_t*>(frame.data[plane] + y * frame.linesize[plane]);
}

std::vector<Bytes> encode(const std::vector<Ptr<AVFrame>>& pictures,
                          const EncoderOptions& options) {
  if (pictures.empty()) return {};
  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  Ptr<AVCodecContext> context(avcodec_alloc_context3(codec));
  context->width = pictures.front()->width;
  context->height = pictures.front()->height;
  context->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  context->time_base = {1, 24};
  context->color_range = AVCOL_RANGE_MPEG;
  if (options.fixedQuantiser) {
    // global_quality is counted in lambda units, so one FF_QP2LAMBDA stands for quantiser 1.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA;
  }
  AVDictionary* dictionary = nullptr;
  av_dict_set(&dictionary, "profile", "4444", 0);
  av_dict_set(&dictionary, "vendor", "apl0", 0);
  av_dict_set_int(&dictionary, "alpha_bits", options.alphaBits, 0);
  av_dict_set_int(&dictionary, "mbs_per_slice", options.macroblocksPerSlice, 0);
  int opened = avcodec_open2(context.get(), codec, &dictionary);
  av_dict_free(&dictionary);
  std::vector<Bytes> frames;
  if (opened < 0) return frames;
  Ptr<AVPacket> packet(av_packet_alloc());
  // Takes packets until none is ready. An error ends the loop in the same way, so callers must
  // check how many frames they got. The bytes are copied because the packet is reused.
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      frames.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (size_t k = 0; k < pictures.size(); ++k) {
    pictures[k]->pts = int64_t(k);
    if (avcodec_send_frame(context.get(), pictures[k].get()) < 0) return {};
    drain();
  }
  // A null frame marks the end of input, so that the encoder gives up any packet it still holds.
  avcodec_send_frame(context.get(), nullptr);
  drain();
  return frames;
}

Ptr<AVFrame> decode(std::span<const uint8_t> bytes) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PRORES);
  Ptr<AVCodecContext> context(avcodec_alloc_context3(codec));
  // With frame threads the decoder would hold the first picture back, and the single receive below
  // would find none.
  context->thread_count = 1;
  Ptr<AVPacket> packet(av_packet_alloc());
  Ptr<AVFrame> frame(av_frame_alloc());
  if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
      av_new_packet(packet.get(), int(bytes.size())) < 0)
    return nullptr;
  // av_new_packet adds the zeroed padding that decoders may read past the data, which the caller's
  // bytes need not have.
  std::memcpy(packet->data, bytes.data(), bytes.size());
  if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
      avcodec_receive_frame(context.get(), frame.get()) < 0)
    return nullptr;
  return frame;
}

bool samePictures(const AVFrame& a, const AVFrame& b) {
  if (a.format != b.format || a.width != b.width || a.height != b.height) return false;
  for (int plane = 0; plane < 4; ++plane)
    for (int y = 0; y < a.height; ++y)
      if (std::memcmp(a.data[plane] + y * a.linesize[plane], b.data[plane] + y * b.linesize[plane],
                      size_t(a.width) * 2) != 0)
        return false;
  return true;
}

std::optional<Bytes> mend(Bytes frame) {
  std::optional<std::vector<uint32_t>> grown = platform::media::endAlphaRuns(frame.data(),
                                                                             frame.size());
  if (!grown) return std::nullopt;
  size_t size = frame.size();
  // Makes room for one byte per entry of `grown`; the second pass must then fill exactly that.
  frame.resize(size + grown->size());
  if (platform::media::appendRunCodes(frame.data(), size, *grown) != frame.size())
    return std::nullopt;
  return frame;
}

uint32_t hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ v >> 16;
}

}  // namespace prores
