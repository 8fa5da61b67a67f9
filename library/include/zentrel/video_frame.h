#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/video_rotation.h>

#include <cstdint>
#include <memory>

namespace zentrel {

/// A captured video frame as processors and local renderers see it. A
/// value; copies share the pixels.
struct VideoFrame {
  /// The pixels, as captured (not rotated).
  std::shared_ptr<PixelBuffer> buffer;
  /// How the picture must be turned to be upright.
  VideoRotation rotation = VideoRotation::_0;
  /// Capture time on the monotonic clock.
  std::int64_t timeStampNs = 0;

  /// The buffer's size; zero without a buffer.
  Dimensions dimensions() const { return buffer ? Dimensions{buffer->width(), buffer->height()} : Dimensions::zero; }
};

}  // namespace zentrel
