/*
 * Draws numbered test frames: colour bars that scroll sideways, a white square that bounces, the
 * frame number in large digits and a machine-readable stamp. The constructor prepares one long row
 * of bars, and frame() copies a shifted window of it into each line before painting the rest on
 * top. Positions follow from the frame number alone, so no state is carried between frames and
 * numbers may be skipped or repeated. Only the stamp's time differs between two drawings of the
 * same number.
 */
#include "test_pattern.h"

#include "frame_stamp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace zentrel::cli {
namespace {

// Pixels as 0xAARRGGBB: written little-endian, they are B, G, R, A bytes.
constexpr std::uint32_t kBlack = 0xff000000;
constexpr std::uint32_t kWhite = 0xffffffff;
constexpr std::array<std::uint32_t, 8> kBars = {0xffc0c0c0, 0xffc0c000, 0xff00c0c0, 0xff00c000,
                                                0xffc000c0, 0xffc00000, 0xff0000c0, 0xff202020};

// 5 x 7 digits, one byte per row, the low five bits from left to right.
constexpr std::array<std::array<std::uint8_t, 7>, 10> kDigits = {{
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // 9
}};

// Writing byte by byte gives the order B, G, R, A whatever the machine's own byte order.
void storePixel(std::uint8_t* at, std::uint32_t colour) {
  at[0] = static_cast<std::uint8_t>(colour);
  at[1] = static_cast<std::uint8_t>(colour >> 8);
  at[2] = static_cast<std::uint8_t>(colour >> 16);
  at[3] = static_cast<std::uint8_t>(colour >> 24);
}

// Where a bouncing coordinate is at `step`, moving `speed` per step within
// [0, span].
int bounce(std::uint32_t step, int speed, int span) {
  // No room to move, as when the square is as large as the frame: it stays at 0, and the remainder
  // below is never taken by zero.
  if (span <= 0) return 0;
  const long long period = 2LL * span;
  // Widened before multiplying, since a large step times speed would overflow an int. With speed 3
  // and span 10, step 4 gives 12 of a period of 20, which is past the far end and folds back to 8.
  const long long at = (static_cast<long long>(step) * speed) % period;
  return static_cast<int>(at <= span ? at : period - at);
}

}  // namespace

TestPattern::TestPattern(int width, int height) : width_(width), height_(height) {
  // At least 1, so that a frame narrower than eight pixels does not make the period, used as a
  // divisor, zero.
  const int barWidth = std::max(1, width / static_cast<int>(kBars.size()));
  const int period = barWidth * static_cast<int>(kBars.size());
  // One period plus one frame width, so a window starting at any offset below the period stays
  // inside the row without wrapping.
  bars_.resize(static_cast<std::size_t>(period) + static_cast<std::size_t>(width));
  for (std::size_t x = 0; x < bars_.size(); ++x) {
    bars_[x] = kBars[(x % static_cast<std::size_t>(period)) / static_cast<std::size_t>(barWidth)];
  }
}

std::shared_ptr<PixelBuffer> TestPattern::frame(std::uint32_t number) const {
  // Clearing first would be wasted work, as the row copies below cover every pixel.
  auto buffer = PixelBuffer::create(width_, height_, PixelBuffer::Initialization::uninitialized);
  if (!buffer) return nullptr;
  auto pixels = buffer->lockForWriting();

  // The bars move a few pixels a frame, whatever the frame size.
  const std::size_t period = bars_.size() - static_cast<std::size_t>(width_);
  const auto speed = static_cast<std::size_t>(std::max(2, width_ / 160));
  // At width 1280 the period is 1280 and the speed 8, so frame 161 starts at 1288 % 1280 = 8.
  const std::size_t offset = static_cast<std::size_t>(number) * speed % period;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width_) * 4);
  for (std::size_t x = 0; x < static_cast<std::size_t>(width_); ++x) storePixel(&row[x * 4], bars_[offset + x]);
  for (int y = 0; y < height_; ++y) {
    // Lines are found through bytesPerRow, which may be larger than four bytes times the width.
    std::memcpy(pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow(), row.data(), row.size());
  }

  const int side = std::max(8, std::min(width_, height_) / 6);
  fill(pixels, bounce(number, std::max(1, width_ / 100), width_ - side),
       bounce(number, std::max(1, height_ / 70), height_ - side), side, side, kWhite);
  // Painted after the square, which would otherwise hide the digits when it passes the corner. The
  // stamp comes last so that nothing covers it.
  drawNumber(pixels, number);
  tools::writeFrameStamp(pixels.baseAddress(), pixels.bytesPerRow(), width_, height_,
                         {static_cast<std::uint16_t>(number), tools::frameStampClockUs()});
  return buffer;
}

void TestPattern::drawNumber(PixelBuffer::WriteLock& pixels, std::uint32_t number) const {
  const std::string text = std::to_string(number);
  // Big enough to read on the lowest simulcast layer (a quarter of the size).
  const int scale = std::max(1, height_ / 60);
  const int advance = 6 * scale;
  const int margin = scale * 2;
  // The last digit needs no gap after it, hence the - scale. At height 720 the scale is 12, and
  // "42" gets a box 180 wide and 132 high.
  fill(pixels, 0, 0, margin * 2 + advance * static_cast<int>(text.size()) - scale, margin * 2 + 7 * scale, kBlack);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto& glyph = kDigits[static_cast<std::size_t>(text[i] - '0')];
    const int left = margin + static_cast<int>(i) * advance;
    for (int gy = 0; gy < 7; ++gy) {
      for (int gx = 0; gx < 5; ++gx) {
        if (glyph[static_cast<std::size_t>(gy)] & (0x10 >> gx)) {
          fill(pixels, left + gx * scale, margin + gy * scale, scale, scale, kWhite);
        }
      }
    }
  }
}

// Clips to the frame, so callers may pass rectangles that reach over an edge; one wholly outside
// draws nothing.
void TestPattern::fill(PixelBuffer::WriteLock& pixels, int x, int y, int w, int h, std::uint32_t colour) const {
  const int right = std::min(width_, x + w);
  const int bottom = std::min(height_, y + h);
  for (int row = std::max(0, y); row < bottom; ++row) {
    std::uint8_t* line = pixels.baseAddress() + static_cast<std::size_t>(row) * pixels.bytesPerRow();
    for (int column = std::max(0, x); column < right; ++column) {
      storePixel(line + static_cast<std::size_t>(column) * 4, colour);
    }
  }
}

}  // namespace zentrel::cli
