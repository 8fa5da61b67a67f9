#pragma once

#include <zentrel/pixel_buffer.h>
#include <zentrel/video_rotation.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

/// Planar 8-bit YUV 4:2:0 pixels (I420) in memory of their own: what
/// decoders produce and what cameras often give.
class I420Buffer final : public VideoFrameBuffer {
 public:
  /// A buffer of width x height pixels with tight rows (chroma planes
  /// half size, rounded up); zeroed.
  I420Buffer(std::int32_t width, std::int32_t height);

  std::int32_t width() const override { return width_; }
  std::int32_t height() const override { return height_; }
  std::int32_t chromaWidth() const { return (width_ + 1) / 2; }
  std::int32_t chromaHeight() const { return (height_ + 1) / 2; }
  std::int32_t strideY() const { return width_; }
  std::int32_t strideU() const { return chromaWidth(); }
  std::int32_t strideV() const { return chromaWidth(); }
  std::uint8_t* dataY() { return data_.data(); }
  std::uint8_t* dataU() { return dataY() + static_cast<std::size_t>(width_) * height_; }
  std::uint8_t* dataV() { return dataU() + static_cast<std::size_t>(chromaWidth()) * chromaHeight(); }
  const std::uint8_t* dataY() const { return data_.data(); }
  const std::uint8_t* dataU() const { return dataY() + static_cast<std::size_t>(width_) * height_; }
  const std::uint8_t* dataV() const { return dataU() + static_cast<std::size_t>(chromaWidth()) * chromaHeight(); }

  /// The same picture as 32-bit BGRA (BT.601 limited range), or null when
  /// the memory cannot be had.
  std::shared_ptr<PixelBuffer> toPixelBuffer() const;

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::vector<std::uint8_t> data_;
};

/// Copies one plane of `bytesPerPixel`-sized pixels from `in` (inWidth x
/// inHeight, rows of `inStride` bytes) to `out`, turned clockwise by
/// `rotation` so that the picture stands upright: for 90 and 270 the
/// output's sides are the input's swapped. Copies what fits `out`.
void copyPlaneUpright(const std::uint8_t* in, std::size_t inStride, std::int32_t inWidth, std::int32_t inHeight,
                      std::uint8_t* out, std::size_t outStride, std::int32_t outWidth, std::int32_t outHeight,
                      int bytesPerPixel, VideoRotation rotation);

/// One captured frame on its way into the engine. A value; copies share
/// the pixels.
struct VideoFrame {
  std::shared_ptr<const VideoFrameBuffer> buffer;
  VideoRotation rotation = VideoRotation::_0;
  /// Capture time on the monotonic clock; for a received frame, its
  /// presentation time in the receiving pipeline.
  std::int64_t timeStampNs = 0;
  /// The simulcast layer a received frame was decoded from; empty for a
  /// stream of one layer and for captured frames.
  std::string rid;

  std::int32_t width() const { return buffer ? buffer->width() : 0; }
  std::int32_t height() const { return buffer ? buffer->height() : 0; }
};

}  // namespace zentrel::rtc
