/*
 * Allocates I420 pictures, converts them to BGRA and turns single planes upright. A picture is one
 * block holding Y, then U, then V, and the conversion reads it through the plane accessors.
 * Rotation is separate: toPixelBuffer() leaves the picture as it lies.
 */
#include "engine/video_frame.h"

#include <algorithm>
#include <cstring>

namespace zentrel::rtc {

// Negative sides become 0. data_ is sized from width_ and height_, so it must stay declared after
// them. A 5x3 picture takes 15 + 2 * 3 * 2 = 27 bytes.
I420Buffer::I420Buffer(std::int32_t width, std::int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      data_(static_cast<std::size_t>(width_) * height_ +
            2 * static_cast<std::size_t>((width_ + 1) / 2) * ((height_ + 1) / 2)) {}

void copyPlaneUpright(const std::uint8_t* in, std::size_t inStride, std::int32_t inWidth, std::int32_t inHeight,
                      std::uint8_t* out, std::size_t outStride, std::int32_t outWidth, std::int32_t outHeight,
                      int bytesPerPixel, VideoRotation rotation) {
  if (inWidth <= 0 || inHeight <= 0) return;
  if (rotation == VideoRotation::_0) {
    const std::size_t row = static_cast<std::size_t>(std::min(inWidth, outWidth)) * bytesPerPixel;
    for (std::int32_t y = 0; y < std::min(inHeight, outHeight); ++y) {
      std::memcpy(out + y * outStride, in + y * inStride, row);
    }
    return;
  }
  for (std::int32_t y = 0; y < outHeight; ++y) {
    std::uint8_t* dst = out + y * outStride;
    for (std::int32_t x = 0; x < outWidth; ++x) {
      std::int32_t sx = 0;
      std::int32_t sy = 0;
      switch (rotation) {
        // For a 4x2 input turned by 90, output (0,0) reads (0,1): the bottom-left pixel moves to
        // the top left.
        case VideoRotation::_90: sx = y; sy = inHeight - 1 - x; break;
        case VideoRotation::_180: sx = inWidth - 1 - x; sy = inHeight - 1 - y; break;
        case VideoRotation::_270: sx = inWidth - 1 - y; sy = x; break;
        case VideoRotation::_0: break;
      }
      // Keeps reads inside the input; an output larger than the turned picture gets repeated edge
      // pixels.
      sx = std::clamp(sx, 0, inWidth - 1);
      sy = std::clamp(sy, 0, inHeight - 1);
      std::memcpy(dst + x * bytesPerPixel, in + sy * inStride + static_cast<std::size_t>(sx) * bytesPerPixel,
                  bytesPerPixel);
    }
  }
}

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
      // Adding 128 rounds before the shift. White (Y 235, U and V 128) gives c = 65262, and (65262
      // + 128) >> 8 = 255.
      out[4 * x + 0] = clamp((c + 516 * d + 128) >> 8);
      out[4 * x + 1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
      out[4 * x + 2] = clamp((c + 409 * e + 128) >> 8);
      out[4 * x + 3] = 255;
    }
  }
  return pixels;
}

}  // namespace zentrel::rtc
