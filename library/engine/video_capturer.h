#pragma once

#include "engine/video_frame.h"

#include <memory>
#include <utility>

namespace zentrel::rtc {

class VideoCapturer;

/// Receives the frames of a capturer: the video source of a local track.
class VideoCapturerDelegate {
 public:
  virtual ~VideoCapturerDelegate() = default;
  /// Called on the capturer's processing queue, one frame at a time.
  virtual void capturerDidCaptureVideoFrame(const std::shared_ptr<VideoCapturer>& capturer,
                                            const VideoFrame& frame) = 0;
};

/// The engine's handle of one frame producer; frames it produces go to its
/// delegate.
class VideoCapturer {
 public:
  explicit VideoCapturer(std::weak_ptr<VideoCapturerDelegate> delegate) : delegate_(std::move(delegate)) {}
  virtual ~VideoCapturer() = default;

  std::shared_ptr<VideoCapturerDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<VideoCapturerDelegate> delegate_;
};

}  // namespace zentrel::rtc
