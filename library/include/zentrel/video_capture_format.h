#pragma once

#include <zentrel/dimensions.h>

#include <string>

namespace zentrel {

/// One format a capture device can deliver.
struct VideoCaptureFormat {
  Dimensions dimensions;
  /// The device's pixel format as a FourCC text, e.g. "YUYV" or "MJPG".
  std::string pixelFormat;

  bool operator==(const VideoCaptureFormat&) const = default;
};

}  // namespace zentrel
