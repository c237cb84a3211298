#pragma once
// Colour spaces: sRGB, or the one a decoded image declares.

#include <memory>

namespace platform::graphics {

enum class ColorSpaceName { sRGB };

class ColorSpace {
 public:
  // Null when the space cannot be made.
  static std::shared_ptr<ColorSpace> createWithName(ColorSpaceName name);

  // Implementation state (an ICC profile, or the knowledge that the space is sRGB).
  struct Impl;
  explicit ColorSpace(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using ColorSpaceRef = std::shared_ptr<ColorSpace>;

}  // namespace platform::graphics
