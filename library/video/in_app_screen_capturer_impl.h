#pragma once

#include <zentrel/in_app_screen_capturer.h>
#include <zentrel/screen_share_capture_options.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "video/own_source_capturer.h"

namespace zentrel {

/// The screen behind an `InAppScreenCapturer`: an `X11ScreenGrabber`
/// driven at the options' rate by a thread of its own, between the first
/// start and the stop matching it.
class InAppScreenCapturer::Impl : public OwnSourceCapturer {
 public:
  /// A capturer whose frames go to `delegate`, the track's video source.
  static std::shared_ptr<InAppScreenCapturer> create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                     ScreenShareCaptureOptions options,
                                                     std::optional<std::string> display = std::nullopt,
                                                     const std::shared_ptr<VideoProcessor>& processor = nullptr);

  Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, ScreenShareCaptureOptions options,
       std::optional<std::string> display, const std::shared_ptr<VideoProcessor>& processor = nullptr);
  ~Impl() override;

  const std::shared_ptr<rtc::VideoCapturer> capturer;
  const ScreenShareCaptureOptions options;
  const std::optional<std::string> display;

 protected:
  void openSource() override;
  void closeSource() override;

 private:
  class GrabLoop;

  std::mutex mutex_;
  std::unique_ptr<GrabLoop> loop_;
};

}  // namespace zentrel
