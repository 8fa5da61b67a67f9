#pragma once

#include <zentrel/buffer_capture_options.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/sample_buffer.h>
#include <zentrel/video_capturer.h>
#include <zentrel/video_rotation.h>

#include <cstdint>
#include <memory>

namespace zentrel {

/// A capturer fed by the application, one buffer at a time. The capture
/// calls return at once: a frame is checked on the caller's thread and
/// processed on the capturer's queue. A frame that arrives while the
/// previous one is still being processed is dropped, as are frames that
/// fail the checks (each drop is logged).
class BufferCapturer : public VideoCapturer {
 public:
  class Impl;

  explicit BufferCapturer(std::shared_ptr<Impl> impl);

  /// A platform sample holding one video frame, with its orientation
  /// attachment and presentation time.
  void capture(const SampleBuffer& sampleBuffer);
  /// A picture in a 32-bit BGRA buffer of at least 16 x 16 pixels.
  void capture(std::shared_ptr<PixelBuffer> pixelBuffer, std::int64_t timeStampNs = createTimeStampNs(),
               VideoRotation rotation = VideoRotation::_0);

  const BufferCaptureOptions& options() const;

  Impl& impl() const;
};

}  // namespace zentrel
