#pragma once

#include <zentrel/camera_capture_options.h>
#include <zentrel/capture_device.h>
#include <zentrel/video_capture_format.h>
#include <zentrel/video_capturer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// A capturer fed by a camera (a Video4Linux device). The first start
/// opens the camera and streams BGRA frames, time-stamped on arrival, into
/// the capture path; the stop matching it closes the camera.
///
/// The camera is `options().device` when given, otherwise the first camera
/// in path order (Linux cameras tell neither their kind nor the way they
/// face, so `deviceType` and `position` choose nothing). Its format is
/// `options().preferredFormat` when the camera offers it, otherwise the one
/// closest to `options().dimensions` and `options().fps`.
///
/// Starting throws `ZentrelError(deviceNotFound)` when there is no camera
/// ("No camera device found") or the named one is missing or no camera
/// ("Camera device not found: /dev/videoN"); the capturer then stays
/// stopped.
class CameraCapturer : public VideoCapturer {
 public:
  class Impl;

  explicit CameraCapturer(std::shared_ptr<Impl> impl);

  /// The cameras of this machine with the formats they can be captured in,
  /// in path order; empty when there is none. Opens each device briefly.
  static std::vector<CaptureDevice> captureDevices();

  const CameraCaptureOptions& options() const;
  /// The node being captured while started, else none.
  std::optional<std::string> device() const;
  /// The format the camera agreed to while started, else none.
  std::optional<VideoCaptureFormat> captureFormat() const;

  Impl& impl() const;
};

}  // namespace zentrel
