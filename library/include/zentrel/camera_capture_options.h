#pragma once

#include <zentrel/camera_position.h>
#include <zentrel/dimensions.h>
#include <zentrel/video_capture_format.h>

#include <optional>
#include <string>

namespace zentrel {

/// How a camera is chosen and what it captures. Compared field by field.
struct CameraCaptureOptions {
  /// The kind of camera wanted; any kind when absent.
  std::optional<std::string> deviceType;
  /// One particular device, by its node path (e.g. "/dev/video0"); chosen
  /// from `deviceType` and `position` when absent.
  std::optional<std::string> device;
  CameraPosition position = CameraPosition::unspecified;
  /// A format of the device to use as is; the one closest to
  /// `dimensions` and `fps` when absent.
  std::optional<VideoCaptureFormat> preferredFormat;
  Dimensions dimensions = Dimensions::h720_169;
  int fps = 30;

  bool operator==(const CameraCaptureOptions&) const = default;
};

}  // namespace zentrel
