/*
 * Draws an animated picture into one reused pixel buffer, computing every frame from its index
 * alone apart from the capture time in the stamp. The constructor prepares a double-width row of
 * bars, nextFrame creates the buffer on first use, and draw paints back to front: bars and ramp,
 * bouncing box, number panel, then the machine-readable stamp. Later layers overwrite earlier
 * ones, so their order matters. Canvas clips each rectangle to the picture, which lets the number
 * panel run past the right edge on a small picture.
 */
#include "test_pattern_source.h"

#include "frame_stamp.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zentrel::extension {

namespace {

// Pixels as stored: B, G, R, A bytes, read as one little-endian word.
constexpr std::uint32_t bgra(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Alpha is fixed at 0xFF, so each colour is opaque; bgra(230, 40, 40) gives 0xFFE62828.
  return 0xFF000000u | static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | b;
}

constexpr std::uint32_t barColors[] = {
    bgra(235, 235, 235), bgra(235, 235, 16), bgra(16, 235, 235), bgra(16, 235, 16),
    bgra(235, 16, 235),  bgra(235, 16, 16),  bgra(16, 16, 235),  bgra(16, 16, 16),
};

// Seven-segment digits: bits a..g (top, upper right, lower right, bottom,
// lower left, upper left, middle).
constexpr std::uint8_t segments[] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

class Canvas {
 public:
  Canvas(std::uint8_t* base, std::size_t pitch, int width, int height)
      : base_(base), pitch_(pitch), width_(width), height_(height) {}

  void fill(int x, int y, int w, int h, std::uint32_t color) {
    // Clips to the picture: x = -3 with w = 10 fills columns 0 to 6. A rectangle wholly outside
    // leaves no rows, or a count that the max below turns into zero.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int row = y0; row < y1; ++row) {
      auto* pixel = reinterpret_cast<std::uint32_t*>(base_ + static_cast<std::size_t>(row) * pitch_) + x0;
      std::fill(pixel, pixel + std::max(0, x1 - x0), color);
    }
  }

  // One digit in a cell of `size` x 2*`size`, strokes `stroke` thick.
  void digit(int x, int y, int size, int stroke, int value, std::uint32_t color) {
    // The value must be 0 to 9, as it indexes the table unchecked.
    const std::uint8_t bits = segments[value];
    const int h = size;
    if (bits & 0x01) fill(x, y, size, stroke, color);
    if (bits & 0x02) fill(x + size - stroke, y, stroke, h, color);
    if (bits & 0x04) fill(x + size - stroke, y + h, stroke, h, color);
    if (bits & 0x08) fill(x, y + 2 * h - stroke, size, stroke, color);
    if (bits & 0x10) fill(x, y + h, stroke, h, color);
    if (bits & 0x20) fill(x, y, stroke, h, color);
    // The middle stroke straddles the line between the two halves: with size 45 and stroke 9 it
    // covers rows 41 to 49 of the cell.
    if (bits & 0x40) fill(x, y + h - stroke / 2, size, stroke, color);
  }

 private:
  std::uint8_t* base_;
  std::size_t pitch_;
  int width_;
  int height_;
};

}  // namespace

TestPatternSource::TestPatternSource(int width, int height)
    : width_(std::max(width, 16)), height_(std::max(height, 16)) {
  // Two widths long, so a full row can be copied from any shift below the width without wrapping.
  bars_.resize(static_cast<std::size_t>(width_) * 2);
  const int barWidth = std::max(1, width_ / 8);
  for (std::size_t x = 0; x < bars_.size(); ++x) {
    bars_[x] = barColors[(x / static_cast<std::size_t>(barWidth)) % 8];
  }
}

std::shared_ptr<PixelBuffer> TestPatternSource::nextFrame(std::uint64_t index) {
  // Uninitialized is enough because the bars and the ramp together cover every pixel. The same
  // buffer is returned each time, so the next call overwrites a frame the caller still holds.
  // After a failed creation the next call tries again.
  if (!buffer_) buffer_ = PixelBuffer::create(width_, height_, PixelBuffer::Initialization::uninitialized);
  if (!buffer_) return nullptr;
  draw(*buffer_, index);
  return buffer_;
}

void TestPatternSource::draw(PixelBuffer& buffer, std::uint64_t index) const {
  auto pixels = buffer.lockForWriting();
  const std::size_t pitch = pixels.bytesPerRow();
  std::uint8_t* base = pixels.baseAddress();
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;

  // Bars drifting left by 4 pixels a frame over the top three quarters,
  // a grey ramp below.
  const std::size_t shift = (index * 4) % static_cast<std::size_t>(width_);
  const int barRows = height_ * 3 / 4;
  for (int y = 0; y < barRows; ++y) {
    std::memcpy(base + static_cast<std::size_t>(y) * pitch, bars_.data() + shift, rowBytes);
  }
  auto* ramp = reinterpret_cast<std::uint32_t*>(base + static_cast<std::size_t>(barRows) * pitch);
  for (int x = 0; x < width_; ++x) {
    // Runs from 0 at the left edge to 255 at the right; at width 16 each pixel adds 17.
    const auto level = static_cast<std::uint8_t>(x * 255 / std::max(1, width_ - 1));
    ramp[x] = bgra(level, level, level);
  }
  // The first ramp row is already in the buffer and serves as the source for the rows below it.
  for (int y = barRows + 1; y < height_; ++y) {
    std::memcpy(base + static_cast<std::size_t>(y) * pitch, ramp, rowBytes);
  }

  Canvas canvas(base, pitch, width_, height_);
  // A box bouncing between the edges.
  const int box = std::max(8, std::min(width_, height_) / 6);
  // A triangle wave from 0 to span and back: with span 1160, t = 1400 is past the turn and gives
  // 2320 - 1400 = 920.
  const auto travel = [](std::uint64_t t, int span) {
    if (span <= 0) return 0;
    const auto period = static_cast<std::uint64_t>(span) * 2;
    const auto p = static_cast<int>(t % period);
    return p <= span ? p : 2 * span - p;
  };
  const int bx = travel(index * 7, width_ - box);
  const int by = travel(index * 5, height_ - box);
  canvas.fill(bx, by, box, box, bgra(255, 255, 255));
  canvas.fill(bx + box / 4, by + box / 4, box / 2, box / 2, bgra(230, 40, 40));

  // The frame number, on a black panel in the top-left corner.
  const std::string digits = std::to_string(index);
  const int size = std::max(6, height_ / 16);
  const int stroke = std::max(2, size / 5);
  const int gap = size / 2;
  // A gap before each digit and one after the last: at height 720, size is 45 and gap 22, so three
  // digits need 3 * 67 + 22 = 223 pixels.
  const int panelWidth = static_cast<int>(digits.size()) * (size + gap) + gap;
  canvas.fill(0, 0, panelWidth, 2 * size + 2 * gap, bgra(0, 0, 0));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    canvas.digit(gap + static_cast<int>(i) * (size + gap), gap, size, stroke, digits[i] - '0',
                 bgra(255, 255, 255));
  }

  // The same number for machines, with the capture time, across the bottom.
  tools::writeFrameStamp(base, pitch, width_, height_,
                         {static_cast<std::uint16_t>(index), tools::frameStampClockUs()});
}

}  // namespace zentrel::extension
