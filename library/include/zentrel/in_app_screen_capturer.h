#pragma once

#include <zentrel/screen_share_capture_options.h>
#include <zentrel/video_capturer.h>

#include <memory>
#include <optional>
#include <string>

namespace zentrel {

/// A capturer of the screen this program shows on: the X11 display
/// (`display`, or $DISPLAY when none), grabbed whole at `options().fps`
/// into BGRA frames of the screen's size. The first start opens the
/// display and announces its size; the stop matching it closes it.
///
/// Starting throws `ZentrelError(deviceNotFound)` when the display cannot
/// be opened or grabbed (no X server, no shared-memory extension, a visual
/// other than 24/32-bit true colour); the capturer then stays stopped.
/// The cursor is not drawn into the frames.
class InAppScreenCapturer : public VideoCapturer {
 public:
  class Impl;

  explicit InAppScreenCapturer(std::shared_ptr<Impl> impl);

  const ScreenShareCaptureOptions& options() const;
  /// The X display asked for; none means $DISPLAY.
  const std::optional<std::string>& display() const;

  Impl& impl() const;
};

}  // namespace zentrel
