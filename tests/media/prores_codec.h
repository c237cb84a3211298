#pragma once
// prores_ks and FFmpeg's ProRes decoder as the tests that hold the writer's frames against them
// use them: the encoder opened with the writer's options, the decoder on one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace prores {

using Bytes = std::vector<uint8_t>;

struct Deleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

// An empty 4:4:4 picture with alpha, 10 bits in 16-bit samples; null when out of memory.
Ptr<AVFrame> picture(int width, int height);

// Row `y` of plane `plane` (Y, Cb, Cr, A) of such a picture.
uint16_t* row(const AVFrame& frame, int plane, int y);

struct EncoderOptions {
  bool fixedQuantiser = true;  // the writer's quantiser 1; otherwise prores_ks searches
  int alphaBits = 16;
  int macroblocksPerSlice = 8;
};

// prores_ks's frames of `pictures`, coded in that order in one context of the first one's size,
// opened as the writer opens it but for `options`; empty when it cannot open or code them.
std::vector<Bytes> encode(const std::vector<Ptr<AVFrame>>& pictures,
                          const EncoderOptions& options = {});

// FFmpeg's decoding of one ProRes frame; null when it does not decode.
Ptr<AVFrame> decode(std::span<const uint8_t> frame);

// Whether two decoded pictures have the same format, size and samples.
bool samePictures(const AVFrame& a, const AVFrame& b);

// The frame after the writer's alpha-run pass, as the writer gives it to the muxer; nothing where
// the pass refuses it.
std::optional<Bytes> mend(Bytes frame);

// A well-mixed 32-bit hash, for noise that is the same on every run.
uint32_t hash(uint32_t v);

}  // namespace prores
