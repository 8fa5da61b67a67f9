#pragma once

#include <zentrel/capture_device.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/video_capture_format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zentrel {

/// The camera behind a Video4Linux node, or none when the node cannot be
/// opened, is no video capture node (UVC cameras add a metadata node
/// beside each camera) or offers no format `CameraFrameConverter` takes.
std::optional<CaptureDevice> probeV4L2Camera(const std::string& path);

/// A Video4Linux camera streaming into memory-mapped buffers, read on a
/// thread of its own that converts each frame to BGRA and hands it on.
class V4L2CaptureStream {
 public:
  /// Called on the stream's thread, one frame at a time, with the time
  /// stamp of its arrival (`VideoCapturer::createTimeStampNs`).
  using FrameHandler = std::function<void(std::shared_ptr<PixelBuffer> frame, std::int64_t timeStampNs)>;

  /// Opens the node, sets `format` and starts streaming. Throws
  /// `ZentrelError`: `deviceNotFound` when the node is missing or no
  /// camera, `deviceAccessDenied` when it cannot be opened or is busy,
  /// `captureFormatNotFound` when the device refuses the format.
  V4L2CaptureStream(const std::string& path, const VideoCaptureFormat& format, FrameHandler onFrame);
  /// Stops streaming and closes the device. Never call it from `onFrame`'s
  /// own thread while expecting the stream to have ended: that thread
  /// cannot wait for itself, so it is then left to end on its own.
  ~V4L2CaptureStream();
  V4L2CaptureStream(const V4L2CaptureStream&) = delete;
  V4L2CaptureStream& operator=(const V4L2CaptureStream&) = delete;

  /// The format the device agreed to (drivers may adjust size and rate).
  const VideoCaptureFormat& format() const { return format_; }

 private:
  struct Device;
  std::shared_ptr<Device> device_;
  VideoCaptureFormat format_;
  std::thread thread_;
};

}  // namespace zentrel
