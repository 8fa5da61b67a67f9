#pragma once

#include <zentrel/video_capture_options.h>
#include <zentrel/video_frame.h>

#include <optional>
#include <string>

namespace zentrel {

/// Shows frames on screen. Both methods do nothing by default; a renderer
/// added to a capturer gets every processed frame through both, on the
/// capturer's renderer queue, in order.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual void renderFrame(const VideoFrame& /*frame*/) {}
  /// `captureDevice` is the device node of a camera capture, none for
  /// other sources.
  virtual void renderFrameCaptureDeviceCaptureOptions(const VideoFrame& /*frame*/,
                                                      const std::optional<std::string>& /*captureDevice*/,
                                                      const VideoCaptureOptions& /*captureOptions*/) {}
};

}  // namespace zentrel
