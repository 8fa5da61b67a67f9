/*
 * Wraps the base capturer's counted start and stop so that the source is opened ahead of the first
 * start and closed after the last stop, both run through one serial runner.
 */
#include "video/own_source_capturer.h"

namespace zentrel {

boost::asio::awaitable<bool> OwnSourceCapturer::startCapture() {
  auto self = std::static_pointer_cast<OwnSourceCapturer>(shared_from_this());
  auto block = [self]() -> boost::asio::awaitable<bool> {
    if (self->captureState() == CapturerState::stopped) self->openSource();
    const bool started = co_await self->VideoCapturer::Impl::startCapture();
    co_return started;
  };
  const bool started = co_await sourceRunner_.run(block);
  co_return started;
}

boost::asio::awaitable<bool> OwnSourceCapturer::stopCapture() {
  auto self = std::static_pointer_cast<OwnSourceCapturer>(shared_from_this());
  auto block = [self]() -> boost::asio::awaitable<bool> {
    const bool stopped = co_await self->VideoCapturer::Impl::stopCapture();
    // False while other starts are still unmatched, so the source stays open for them.
    if (stopped) self->closeSource();
    co_return stopped;
  };
  const bool stopped = co_await sourceRunner_.run(block);
  co_return stopped;
}

}  // namespace zentrel
