#pragma once

#include "engine/video_frame.h"

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace zentrel::test {

/// A moving BGRA test picture with a frame counter drawn in as 8 black or
/// white cells across its top third: big enough to survive encoding and a
/// layer scaled down by 4.
inline std::shared_ptr<PixelBuffer> patternFrame(int width, int height, std::uint32_t counter) {
  auto buffer = PixelBuffer::create(width, height);
  auto lock = buffer->lockForWriting();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = lock.baseAddress() + static_cast<std::size_t>(y) * lock.bytesPerRow();
    for (int x = 0; x < width; ++x) {
      std::uint8_t value = 0;
      if (y < height / 3) {
        const int bit = 7 - (x * 8 / width);
        value = ((counter >> bit) & 1) ? 255 : 0;
      } else {
        value = static_cast<std::uint8_t>((x + counter * 4) % 256 / 2 + 64);  // a moving ramp
      }
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

/// The counter drawn by `patternFrame`, read back from a decoded picture
/// (modulo 256); none for a buffer this cannot read.
inline std::optional<std::uint32_t> patternCounter(const rtc::VideoFrameBuffer& buffer) {
  const auto* i420 = dynamic_cast<const rtc::I420Buffer*>(&buffer);
  if (!i420 || i420->width() < 16 || i420->height() < 6) return std::nullopt;
  const int y = i420->height() / 6;
  std::uint32_t counter = 0;
  for (int bit = 7; bit >= 0; --bit) {
    const int x = (7 - bit) * i420->width() / 8 + i420->width() / 16;
    if (i420->dataY()[y * i420->strideY() + x] > 128) counter |= 1u << bit;
  }
  return counter;
}

}  // namespace zentrel::test
