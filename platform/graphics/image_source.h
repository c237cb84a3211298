#pragma once
// Decoding PNG files held in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/color_space.h"

namespace platform::graphics {

// A decoded picture with its colour space. Immutable once made.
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

class ImageSource {
 public:
  // A source over one file's bytes, which it keeps. Null when the bytes are not a PNG file.
  static std::shared_ptr<ImageSource> createWithData(std::shared_ptr<const std::vector<uint8_t>> data);

  // Decodes image `index`; a PNG file holds one, index 0 (of an animated file, its default
  // image). Null when the file does not decode, or its pixels would not fit in memory.
  ImageRef createImageAtIndex(size_t index) const;

 private:
  explicit ImageSource(std::shared_ptr<const std::vector<uint8_t>> data) : data_(std::move(data)) {}
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

using ImageSourceRef = std::shared_ptr<ImageSource>;

}  // namespace platform::graphics
