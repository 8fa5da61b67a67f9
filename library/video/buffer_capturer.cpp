/*
 * Brings pictures supplied by the application into the capture path of the base class. Each public
 * call forwards to Impl, which adds its engine capturer and its fixed options and calls the base's
 * capture method on the caller's thread. No device is opened and no thread is started here.
 */
#include "video/buffer_capturer_impl.h"

#include <utility>

namespace zentrel {

std::shared_ptr<BufferCapturer> BufferCapturer::Impl::create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                             BufferCaptureOptions options,
                                                             const std::shared_ptr<VideoProcessor>& processor) {
  return makePublic<BufferCapturer>(std::make_shared<Impl>(std::move(delegate), options, processor));
}

// The delegate is copied rather than moved, because both the base class and the engine capturer
// need it.
BufferCapturer::Impl::Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, BufferCaptureOptions options,
                           const std::shared_ptr<VideoProcessor>& processor)
    : VideoCapturer::Impl(delegate, processor),
      capturer(std::make_shared<rtc::VideoCapturer>(delegate)),
      options(options) {}

void BufferCapturer::Impl::capture(const SampleBuffer& sampleBuffer) {
  captureSampleBuffer(sampleBuffer, capturer, options);
}

void BufferCapturer::Impl::capture(std::shared_ptr<PixelBuffer> pixelBuffer, std::int64_t timeStampNs,
                                   VideoRotation rotation) {
  capturePixelBuffer(std::move(pixelBuffer), capturer, timeStampNs, rotation, options);
}

BufferCapturer::BufferCapturer(std::shared_ptr<Impl> impl) : VideoCapturer(std::move(impl)) {}

void BufferCapturer::capture(const SampleBuffer& sampleBuffer) { impl().capture(sampleBuffer); }

void BufferCapturer::capture(std::shared_ptr<PixelBuffer> pixelBuffer, std::int64_t timeStampNs,
                             VideoRotation rotation) {
  impl().capture(std::move(pixelBuffer), timeStampNs, rotation);
}

const BufferCaptureOptions& BufferCapturer::options() const { return impl().options; }

// The downcast holds because the constructor accepts nothing but this class's own Impl, which the
// base then stores.
BufferCapturer::Impl& BufferCapturer::impl() const { return static_cast<Impl&>(VideoCapturer::impl()); }

}  // namespace zentrel
