/*
 * Adapts an X11 grabber to the frame source interface. A source exists only when a grabber could
 * be opened, so the other methods use it without a null check, and size and name are read from it
 * on each call.
 */
#include "x11_screen_source.h"

#include <utility>

#include "platform/x11_screen_grabber.h"

namespace zentrel::extension {

std::unique_ptr<X11ScreenSource> X11ScreenSource::open(const std::optional<std::string>& display,
                                                       std::string& error) {
  auto grabber = X11ScreenGrabber::open(display, error);
  if (!grabber) return nullptr;
  return std::unique_ptr<X11ScreenSource>(new X11ScreenSource(std::move(grabber)));
}

X11ScreenSource::X11ScreenSource(std::unique_ptr<X11ScreenGrabber> grabber) : grabber_(std::move(grabber)) {}
// Defined here because the header only forward-declares the grabber, and deleting it through
// unique_ptr needs the complete type.
X11ScreenSource::~X11ScreenSource() = default;
int X11ScreenSource::width() const { return grabber_->width(); }
int X11ScreenSource::height() const { return grabber_->height(); }
std::string X11ScreenSource::description() const { return "X11 screen " + grabber_->displayName(); }

std::shared_ptr<PixelBuffer> X11ScreenSource::nextFrame(std::uint64_t) {
  if (!buffer_) {
    buffer_ = PixelBuffer::create(width(), height(), PixelBuffer::Initialization::uninitialized);
    if (!buffer_) return nullptr;
  }
  // Successful calls share one buffer, so the next grab overwrites pixels a caller still holds.
  return grabber_->grab(*buffer_) ? buffer_ : nullptr;
}

}  // namespace zentrel::extension
