#pragma once

#include <zentrel/video_capture_format.h>

#include <string>
#include <vector>

namespace zentrel {

/// A camera of this machine. Compared field by field.
struct CaptureDevice {
  /// The device node, e.g. "/dev/video0"; what `CameraCaptureOptions::device`
  /// names.
  std::string path;
  /// A readable name, as the driver gives it (e.g. "Integrated Camera").
  std::string name;
  /// What it can capture in a pixel format this library converts, one entry
  /// per size, pixel format and frame rate.
  std::vector<VideoCaptureFormat> formats;

  bool operator==(const CaptureDevice&) const = default;
};

}  // namespace zentrel
