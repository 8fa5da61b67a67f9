/*
 * Packs a frame counter and a capture time with their checksum into one 64-bit word, paints that
 * word as black and white cells along the bottom of a picture, and recovers it from pixels. Writer
 * and reader share cellOf for the geometry and wordOf for the bit layout, so a change to either
 * moves both sides together. The public readers differ only in how they fetch a pixel's luma;
 * readWith does the sampling and the checking. No state is kept between calls, and the PixelBuffer
 * overloads hold the buffer's lock while the raw-pointer versions work.
 */
#include "frame_stamp.h"

#include <array>
#include <cstring>

#include <time.h>

namespace zentrel::tools {

namespace {

constexpr int columns = 32;
constexpr int rows = 2;
constexpr int bits = columns * rows;
// The band is the last `rows` sixteenths of the height.
constexpr int rowDivisions = 16;
// A cell whose mean luma lies strictly between these is unreadable: neither
// the black (16 in limited range, 0 in full) nor the white (235 or 255)
// that was drawn, only a blur of the two.
constexpr int darkBelow = 96;
constexpr int lightAbove = 160;

struct Cell {
  int x0, x1, y0, y1;
};

// Boundaries as fractions of the picture, so a scaled copy has its cells
// in the same place to within a pixel.
Cell cellOf(int index, int width, int height) {
  const int column = index % columns;
  const int row = index / columns;
  const int firstRow = rowDivisions - rows;
  // Multiplying before dividing spreads the rounding, so neighbouring cells share a boundary with
  // no gap or overlap. At width 100, column 0 spans 0 to 3 and column 31 spans 96 to 100.
  return {column * width / columns, (column + 1) * width / columns,
          (firstRow + row) * height / rowDivisions, (firstRow + row + 1) * height / rowDivisions};
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  // The nonzero start matters: six zero bytes then give a nonzero check, so an all-black band is
  // not taken for a stamp of zeros.
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::array<std::uint8_t, 6> payloadOf(FrameStamp stamp) {
  return {static_cast<std::uint8_t>(stamp.counter >> 8), static_cast<std::uint8_t>(stamp.counter),
          static_cast<std::uint8_t>(stamp.captureTimeUs >> 24), static_cast<std::uint8_t>(stamp.captureTimeUs >> 16),
          static_cast<std::uint8_t>(stamp.captureTimeUs >> 8), static_cast<std::uint8_t>(stamp.captureTimeUs)};
}

std::uint64_t wordOf(FrameStamp stamp) {
  const auto payload = payloadOf(stamp);
  std::uint64_t word = 0;
  for (const auto byte : payload) word = word << 8 | byte;
  // 48 payload bits and 16 check bits fill the word exactly; another field would push the counter
  // out at the top.
  return word << 16 | crc16(payload.data(), payload.size());
}

bool fits(int width, int height) { return width >= frameStampMinWidth && height >= frameStampMinHeight; }

// Reads the 64 cells through `lumaAt(x, y)`.
template <class Luma>
std::optional<FrameStamp> readWith(int width, int height, Luma lumaAt) {
  if (!fits(width, height)) return std::nullopt;
  std::uint64_t word = 0;
  for (int i = 0; i < bits; ++i) {
    const Cell cell = cellOf(i, width, height);
    // The inner half: edges blur into the neighbours under compression and
    // move by a pixel under scaling.
    const int marginX = (cell.x1 - cell.x0) / 4;
    // A 40 x 45 cell has margins of 10 and 11, leaving 20 x 23 pixels; a 2 x 2 cell has none and
    // is read whole.
    const int marginY = (cell.y1 - cell.y0) / 4;
    long sum = 0;
    long count = 0;
    for (int y = cell.y0 + marginY; y < cell.y1 - marginY; ++y) {
      for (int x = cell.x0 + marginX; x < cell.x1 - marginX; ++x) {
        sum += lumaAt(x, y);
        ++count;
      }
    }
    if (count == 0) return std::nullopt;
    const long mean = sum / count;
    // One unreadable cell rejects the whole stamp. Means of 96 and 160 still count as dark and
    // light.
    if (mean > darkBelow && mean < lightAbove) return std::nullopt;
    word = word << 1 | (mean >= lightAbove ? 1u : 0u);
  }
  FrameStamp stamp;
  stamp.counter = static_cast<std::uint16_t>(word >> 48);
  stamp.captureTimeUs = static_cast<std::uint32_t>(word >> 16);
  // Both fields were cut from this word, so only the check bits can differ here.
  if (wordOf(stamp) != word) return std::nullopt;
  return stamp;
}

}  // namespace

FrameStampArea frameStampArea(int width, int height) {
  if (!fits(width, height)) return {height, 0};
  const int top = cellOf(0, width, height).y0;
  return {top, height - top};
}

std::uint32_t frameStampClockUs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before multiplying, so the only wrap is the final cut to 32 bits, which
  // frameStampElapsedUs relies on.
  const auto us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  return static_cast<std::uint32_t>(us);
}

bool writeFrameStamp(std::uint8_t* bgra, std::size_t bytesPerRow, int width, int height, FrameStamp stamp) {
  if (!bgra || !fits(width, height)) return false;
  const std::uint64_t word = wordOf(stamp);
  for (int i = 0; i < bits; ++i) {
    const Cell cell = cellOf(i, width, height);
    // Cell 0 takes bit 63, matching the reader, which shifts the first cell in first.
    const std::uint8_t value = (word >> (bits - 1 - i)) & 1 ? 255 : 0;
    for (int y = cell.y0; y < cell.y1; ++y) {
      std::uint8_t* pixel = bgra + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(cell.x0) * 4;
      for (int x = cell.x0; x < cell.x1; ++x, pixel += 4) {
        pixel[0] = pixel[1] = pixel[2] = value;
        pixel[3] = 255;
      }
    }
  }
  return true;
}

bool writeFrameStamp(PixelBuffer& buffer, FrameStamp stamp) {
  // Stays in scope until the return, so the lock covers the drawing.
  auto pixels = buffer.lockForWriting();
  return writeFrameStamp(pixels.baseAddress(), pixels.bytesPerRow(), buffer.width(), buffer.height(), stamp);
}

std::optional<FrameStamp> readFrameStamp(const std::uint8_t* luma, std::size_t stride, int width, int height) {
  if (!luma) return std::nullopt;
  return readWith(width, height, [&](int x, int y) {
    return static_cast<int>(luma[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)]);
  });
}

std::optional<FrameStamp> readFrameStampBGRA(const std::uint8_t* bgra, std::size_t bytesPerRow, int width,
                                             int height) {
  if (!bgra) return std::nullopt;
  return readWith(width, height, [&](int x, int y) {
    const std::uint8_t* p = bgra + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * 4;
    // The weights add up to 256, so the shift maps white to exactly 255 and black to 0.
    return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;  // BT.601 weights of B, G, R
  });
}

std::optional<FrameStamp> readFrameStamp(const PixelBuffer& buffer) {
  const auto pixels = buffer.lockForReading();
  return readFrameStampBGRA(pixels.baseAddress(), pixels.bytesPerRow(), buffer.width(), buffer.height());
}

}  // namespace zentrel::tools
