#pragma once

#include <zentrel/pixel_buffer.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// A machine-readable frame stamp: a frame counter and the frame's capture
// time drawn into the picture, read back from what a viewer decodes. The
// extension's and the CLI's test patterns draw it; tests and benchmarks read
// it to tell frames apart and to measure latency from capture to decode.
//
// Layout: 64 black or white cells in two rows of 32 across the bottom
// eighth of the picture, each cell 1/32 of the width by 1/16 of the height
// (40 x 45 pixels at 720p, 60 x 67 at 1080p, half that in a layer scaled by
// 2), so the geometry follows the picture through any scaling. Row-major,
// most significant bit first: the counter (16 bits), the capture time (32
// bits), a CRC-16 (CCITT, initial value 0xFFFF) of those six bytes. A
// reader takes the mean luma of each cell's inner half and refuses a cell
// that is neither clearly dark nor clearly light; a stamp whose check fails
// is none, so a damaged frame never yields a wrong value.
namespace zentrel::tools {

struct FrameStamp {
  /// The frame number, modulo 2^16.
  std::uint16_t counter = 0;
  /// CLOCK_MONOTONIC at capture in microseconds, modulo 2^32 (wraps every
  /// 71.6 minutes). The clock is the same for every process of a machine,
  /// so a viewer in another process can subtract it from its own.
  std::uint32_t captureTimeUs = 0;

  bool operator==(const FrameStamp&) const = default;
};

/// Smallest picture that holds a stamp: cells of at least 2 x 2 pixels.
inline constexpr int frameStampMinWidth = 64;
inline constexpr int frameStampMinHeight = 32;

/// Where the stamp lies in a picture of `width` x `height` pixels: the
/// bottom rows from `top` on.
struct FrameStampArea {
  int top = 0;
  int height = 0;
};
FrameStampArea frameStampArea(int width, int height);

/// CLOCK_MONOTONIC now, in microseconds modulo 2^32.
std::uint32_t frameStampClockUs();

/// Microseconds from `from` to `to` on the stamp clock, across its wrap.
constexpr std::uint32_t frameStampElapsedUs(std::uint32_t from, std::uint32_t to) { return to - from; }

/// Draws `stamp` into a BGRA picture (over whatever is there). False, and
/// nothing drawn, for a picture smaller than the minimum.
bool writeFrameStamp(std::uint8_t* bgra, std::size_t bytesPerRow, int width, int height, FrameStamp stamp);
/// The same into a pixel buffer; takes its write lock.
bool writeFrameStamp(PixelBuffer& buffer, FrameStamp stamp);

/// The stamp in a luma plane (the Y plane of a decoded I420 picture, any
/// size the stamped picture was scaled to), or none when there is none or
/// it is damaged.
std::optional<FrameStamp> readFrameStamp(const std::uint8_t* luma, std::size_t stride, int width, int height);
/// The same from a BGRA picture.
std::optional<FrameStamp> readFrameStampBGRA(const std::uint8_t* bgra, std::size_t bytesPerRow, int width,
                                             int height);
/// The same from a pixel buffer; takes its read lock.
std::optional<FrameStamp> readFrameStamp(const PixelBuffer& buffer);

}  // namespace zentrel::tools
