#pragma once

#include <zentrel/pixel_buffer.h>

#include <memory>
#include <optional>
#include <string>

namespace zentrel {

/// Grabs the X11 screen (the root window of the default screen) through
/// the shared-memory extension (MIT-SHM): one copy from the server into
/// memory we share with it, then one into a BGRA buffer. Used from one
/// thread at a time.
class X11ScreenGrabber {
 public:
  /// Opens `display` (none: $DISPLAY). Returns null with `error` set when
  /// there is no display, no shared-memory extension, or a visual other
  /// than 24/32-bit true colour; or when the library was built without X11.
  static std::unique_ptr<X11ScreenGrabber> open(const std::optional<std::string>& display, std::string& error);

  ~X11ScreenGrabber();
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  int width() const;
  int height() const;
  /// The display's name as the X library gives it, e.g. ":1".
  const std::string& displayName() const;

  /// Copies the screen into `into`, opaque. False when the server refused
  /// the grab or `into` is not of the screen's size.
  bool grab(PixelBuffer& into);
  /// The screen in a new buffer, or null when the grab failed.
  std::shared_ptr<PixelBuffer> grab();

 private:
  struct Impl;
  explicit X11ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel
