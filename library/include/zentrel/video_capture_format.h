#pragma once

#include <zentrel/dimensions.h>

#include <string>

namespace zentrel {

/// One format a capture device can deliver.
struct VideoCaptureFormat {
  Dimensions dimensions;
  /// The device's pixel format as a FourCC text, e.g. "YUYV" or "MJPG".
  std::string pixelFormat;
  /// Frames per second at this size and pixel format; 0 when the device
  /// does not say (and, in a preferred format, any rate the device offers).
  int fps = 0;

  bool operator==(const VideoCaptureFormat&) const = default;
};

}  // namespace zentrel
