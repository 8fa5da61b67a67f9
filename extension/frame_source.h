#pragma once

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zentrel::extension {

/// Where the extension's driver takes its screen frames from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  /// Text for the driver's output, e.g. "test pattern".
  virtual std::string description() const = 0;
  /// Frame number `index` (counting from 0), or null when none could be
  /// captured. The buffer may be reused for the next frame.
  virtual std::shared_ptr<PixelBuffer> nextFrame(std::uint64_t index) = 0;
};

}  // namespace zentrel::extension
