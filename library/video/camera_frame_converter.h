#pragma once

#include <zentrel/pixel_buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zentrel {

/// Turns a camera's frames into BGRA pixel buffers: packed YUV 4:2:2
/// ("YUYV", BT.601 video range) by arithmetic, motion JPEG ("MJPG",
/// "JPEG") through TurboJPEG. One converter per capture stream; not for
/// use from two threads at once.
class CameraFrameConverter {
 public:
  /// Whether frames in this pixel format (a FourCC text) can be converted.
  static bool supports(const std::string& pixelFormat);

  /// Frames of `width` x `height` in `pixelFormat`; YUYV rows are
  /// `bytesPerLine` apart (0: packed).
  CameraFrameConverter(std::string pixelFormat, int width, int height, std::size_t bytesPerLine = 0);
  ~CameraFrameConverter();
  CameraFrameConverter(const CameraFrameConverter&) = delete;
  CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

  /// A new buffer with the frame's picture, or null when the bytes are too
  /// few for the size or not a decodable JPEG image. A JPEG image has the
  /// size its header gives, whatever the stream's format said.
  std::shared_ptr<PixelBuffer> convert(std::span<const std::uint8_t> frame);

 private:
  std::shared_ptr<PixelBuffer> convertYuyv(std::span<const std::uint8_t> frame) const;
  std::shared_ptr<PixelBuffer> decodeJpeg(std::span<const std::uint8_t> frame);

  const std::string pixelFormat_;
  const int width_;
  const int height_;
  const std::size_t bytesPerLine_;
  void* decompressor_ = nullptr;  // tjhandle, made on first use
};

}  // namespace zentrel
