#pragma once

#include "frame_source.h"

#include <memory>
#include <optional>
#include <string>

namespace zentrel::extension {

/// The X11 screen (the root window of the default screen), captured
/// through the shared-memory extension (MIT-SHM).
class X11ScreenSource : public FrameSource {
 public:
  /// Opens `display` (none: $DISPLAY). Returns null with `error` set when
  /// there is no display, no shared-memory extension, or a visual other
  /// than 24/32-bit true colour; or when the program was built without X11.
  static std::unique_ptr<X11ScreenSource> open(const std::optional<std::string>& display, std::string& error);

  ~X11ScreenSource() override;

  int width() const override;
  int height() const override;
  std::string description() const override;
  std::shared_ptr<PixelBuffer> nextFrame(std::uint64_t index) override;

 private:
  struct Impl;
  explicit X11ScreenSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel::extension
