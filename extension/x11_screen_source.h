#pragma once

#include "frame_source.h"

#include <memory>
#include <optional>
#include <string>

namespace zentrel {
class X11ScreenGrabber;
}

namespace zentrel::extension {

/// The X11 screen, grabbed by the library's `X11ScreenGrabber` into one
/// buffer reused for every frame.
class X11ScreenSource : public FrameSource {
 public:
  /// Opens `display` (none: $DISPLAY). Returns null with `error` set when
  /// the screen cannot be grabbed (see `X11ScreenGrabber::open`).
  static std::unique_ptr<X11ScreenSource> open(const std::optional<std::string>& display, std::string& error);

  ~X11ScreenSource() override;

  int width() const override;
  int height() const override;
  std::string description() const override;
  std::shared_ptr<PixelBuffer> nextFrame(std::uint64_t index) override;

 private:
  explicit X11ScreenSource(std::unique_ptr<X11ScreenGrabber> grabber);
  std::unique_ptr<X11ScreenGrabber> grabber_;
  std::shared_ptr<PixelBuffer> buffer_;
};

}  // namespace zentrel::extension
