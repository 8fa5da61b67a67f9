#pragma once

#include <zentrel/camera_capture_options.h>
#include <zentrel/camera_capturer.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "video/own_source_capturer.h"
#include "video/v4l2_camera.h"

namespace zentrel {

/// The camera behind a `CameraCapturer`: a `V4L2CaptureStream` open
/// between the first start and the stop matching it.
class CameraCapturer::Impl : public OwnSourceCapturer {
 public:
  /// A capturer whose frames go to `delegate`, the track's video source.
  static std::shared_ptr<CameraCapturer> create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                CameraCaptureOptions options,
                                                const std::shared_ptr<VideoProcessor>& processor = nullptr);

  Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, CameraCaptureOptions options,
       const std::shared_ptr<VideoProcessor>& processor = nullptr);
  ~Impl() override;

  std::optional<std::string> device() const;
  std::optional<VideoCaptureFormat> captureFormat() const;

  const std::shared_ptr<rtc::VideoCapturer> capturer;
  const CameraCaptureOptions options;

 protected:
  void openSource() override;
  void closeSource() override;

 private:
  struct Open {
    std::string device;
    std::unique_ptr<V4L2CaptureStream> stream;
  };

  mutable std::mutex mutex_;
  std::optional<Open> open_;
};

}  // namespace zentrel
