#include "engine/video_frame.h"

#include <algorithm>

namespace zentrel::rtc {

I420Buffer::I420Buffer(std::int32_t width, std::int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      data_(static_cast<std::size_t>(width_) * height_ +
            2 * static_cast<std::size_t>((width_ + 1) / 2) * ((height_ + 1) / 2)) {}

std::shared_ptr<PixelBuffer> I420Buffer::toPixelBuffer() const {
  auto pixels = PixelBuffer::create(width_, height_, PixelBuffer::Initialization::uninitialized);
  if (!pixels) return nullptr;
  auto lock = pixels->lockForWriting();
  auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::int32_t y = 0; y < height_; ++y) {
    std::uint8_t* out = lock.baseAddress() + static_cast<std::size_t>(y) * lock.bytesPerRow();
    const std::uint8_t* rowY = dataY() + static_cast<std::size_t>(y) * strideY();
    const std::uint8_t* rowU = dataU() + static_cast<std::size_t>(y / 2) * strideU();
    const std::uint8_t* rowV = dataV() + static_cast<std::size_t>(y / 2) * strideV();
    for (std::int32_t x = 0; x < width_; ++x) {
      // BT.601 limited range, in 8.8 fixed point.
      const int c = (rowY[x] - 16) * 298;
      const int d = rowU[x / 2] - 128;
      const int e = rowV[x / 2] - 128;
      out[4 * x + 0] = clamp((c + 516 * d + 128) >> 8);
      out[4 * x + 1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
      out[4 * x + 2] = clamp((c + 409 * e + 128) >> 8);
      out[4 * x + 3] = 255;
    }
  }
  return pixels;
}

}  // namespace zentrel::rtc
