#pragma once

#include <zentrel/pixel_buffer.h>
#include <zentrel/video_rotation.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

namespace zentrel::rtc {

/// The pixels of an engine video frame.
class VideoFrameBuffer {
 public:
  virtual ~VideoFrameBuffer() = default;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
};

/// A platform pixel buffer handed to the engine as it is: wrapped, never
/// copied.
class PixelBufferWrapper final : public VideoFrameBuffer {
 public:
  explicit PixelBufferWrapper(std::shared_ptr<PixelBuffer> pixelBuffer) : pixelBuffer_(std::move(pixelBuffer)) {}

  /// The pixel formats the engine takes from a platform buffer. Its
  /// sources convert from 32-bit BGRA.
  static const std::set<std::uint32_t>& supportedPixelFormats() {
    static const std::set<std::uint32_t> formats{PixelBuffer::pixelFormat32BGRA};
    return formats;
  }

  const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  std::int32_t width() const override { return pixelBuffer_ ? pixelBuffer_->width() : 0; }
  std::int32_t height() const override { return pixelBuffer_ ? pixelBuffer_->height() : 0; }

 private:
  std::shared_ptr<PixelBuffer> pixelBuffer_;
};

/// One captured frame on its way into the engine. A value; copies share
/// the pixels.
struct VideoFrame {
  std::shared_ptr<const VideoFrameBuffer> buffer;
  VideoRotation rotation = VideoRotation::_0;
  /// Capture time on the monotonic clock.
  std::int64_t timeStampNs = 0;

  std::int32_t width() const { return buffer ? buffer->width() : 0; }
  std::int32_t height() const { return buffer ? buffer->height() : 0; }
};

}  // namespace zentrel::rtc
