#pragma once
// Decoding PNG files held in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/color_space.h"

namespace platform::graphics {

// A decoded picture with its colour space. Immutable once made, so it may be read from any
// thread.
class Image {
 public:
  int64_t width() const;
  int64_t height() const;
  ColorSpaceRef colorSpace() const;

  struct Impl;  // pixels and their layout
  explicit Image(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using ImageRef = std::shared_ptr<Image>;

// The most pixels an image may have; a file declaring more is refused before anything is
// allocated for it.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 28;

class ImageSource {
 public:
  // A source over one file's bytes, which it keeps. Null when the bytes do not start with the
  // PNG signature.
  static std::shared_ptr<ImageSource> createWithData(
      std::shared_ptr<const std::vector<uint8_t>> data);

  // Decodes image `index` on the calling thread; a PNG file holds one, index 0 (of an animated
  // file, its default image). Every colour type and bit depth decodes, to 8 bits a sample
  // (16-bit samples rounded to nearest). Null for any other index, when the file does not
  // decode, or when it has more than kMaxImagePixels.
  ImageRef createImageAtIndex(size_t index) const;

 private:
  explicit ImageSource(std::shared_ptr<const std::vector<uint8_t>> data) : data_(std::move(data)) {}
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

using ImageSourceRef = std::shared_ptr<ImageSource>;

}  // namespace platform::graphics
