#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/screen_share_capture_options.h>

namespace zentrel {

/// What the application means to feed a buffer capturer: the target size
/// and frame rate. Compared field by field.
struct BufferCaptureOptions {
  Dimensions dimensions = Dimensions::h1080_169;
  int fps = 30;

  bool operator==(const BufferCaptureOptions&) const = default;

  /// The size and frame rate of screen-share options.
  static BufferCaptureOptions from(const ScreenShareCaptureOptions& options) {
    return {options.dimensions, options.fps};
  }
};

}  // namespace zentrel
