#pragma once

#include <zentrel/buffer_capture_options.h>
#include <zentrel/buffer_capturer.h>

#include <memory>

#include "video/video_capturer_impl.h"

namespace zentrel {

/// A capturer the application feeds. Its engine capturer object names it
/// as the origin of its frames to the video source.
class BufferCapturer::Impl : public VideoCapturer::Impl {
 public:
  /// A capturer whose frames go to `delegate`, the track's video source.
  static std::shared_ptr<BufferCapturer> create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                BufferCaptureOptions options,
                                                const std::shared_ptr<VideoProcessor>& processor = nullptr);

  Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, BufferCaptureOptions options,
       const std::shared_ptr<VideoProcessor>& processor = nullptr);

  void capture(const SampleBuffer& sampleBuffer);
  void capture(std::shared_ptr<PixelBuffer> pixelBuffer, std::int64_t timeStampNs, VideoRotation rotation);

  const std::shared_ptr<rtc::VideoCapturer> capturer;
  const BufferCaptureOptions options;
};

}  // namespace zentrel
