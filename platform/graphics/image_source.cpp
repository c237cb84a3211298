/*
 * Checks only the signature when a source is made and leaves all parsing to png::decode, so a
 * source can exist for a file that later fails to decode.
 */
#include "platform/graphics/image_source.h"

#include <cstring>

#include "platform/graphics/image_impl.h"
#include "platform/graphics/png_chunks.h"
#include "platform/graphics/png_decode.h"

namespace platform::graphics {

int64_t Image::width() const { return impl_->width; }
int64_t Image::height() const { return impl_->height; }
ColorSpaceRef Image::colorSpace() const { return impl_->space; }

std::shared_ptr<ImageSource> ImageSource::createWithData(
    std::shared_ptr<const std::vector<uint8_t>> data) {
  // The size test comes first because memcmp reads 8 bytes.
  if (!data || data->size() < 8 || std::memcmp(data->data(), png::kSignature, 8) != 0)
    return nullptr;
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<ImageSource>(new ImageSource(std::move(data)));
}

ImageRef ImageSource::createImageAtIndex(size_t index) const {
  if (index != 0) return nullptr;
  // The result is not kept here: a second call runs the decoder again.
  return png::decode(data_->data(), data_->size());
}

}  // namespace platform::graphics
