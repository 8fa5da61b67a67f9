#include "video/capture_format_selection.h"

#include <cstdint>
#include <cstdlib>
#include <tuple>

namespace zentrel {
namespace {

// Lower is closer. Sizes compare by both sides, so a 4:3 format is not taken
// for a 16:9 request of the same area; the rate only separates equal sizes.
// YUYV costs a cheap conversion, MJPEG a JPEG decode per frame.
auto distance(const VideoCaptureFormat& format, Dimensions dimensions, int fps) {
  const std::int64_t size = std::llabs(std::int64_t{format.dimensions.width} - dimensions.width) +
                            std::llabs(std::int64_t{format.dimensions.height} - dimensions.height);
  const int rate = std::abs(format.fps - fps);
  const int compressed = format.pixelFormat == "YUYV" ? 0 : 1;
  return std::tuple(size, rate, compressed);
}

const VideoCaptureFormat* closest(const std::vector<VideoCaptureFormat>& formats, Dimensions dimensions, int fps,
                                  const VideoCaptureFormat* preferred) {
  const VideoCaptureFormat* best = nullptr;
  for (const auto& format : formats) {
    if (preferred && (format.dimensions != preferred->dimensions || format.pixelFormat != preferred->pixelFormat ||
                      (preferred->fps != 0 && format.fps != preferred->fps))) {
      continue;
    }
    if (!best || distance(format, dimensions, fps) < distance(*best, dimensions, fps)) best = &format;
  }
  return best;
}

}  // namespace

std::optional<VideoCaptureFormat> selectCaptureFormat(const std::vector<VideoCaptureFormat>& supported,
                                                      const CameraCaptureOptions& options) {
  const VideoCaptureFormat* chosen = nullptr;
  if (options.preferredFormat) {
    chosen = closest(supported, options.preferredFormat->dimensions, options.fps, &*options.preferredFormat);
  }
  if (!chosen) chosen = closest(supported, options.dimensions, options.fps, nullptr);
  if (!chosen) return std::nullopt;
  return *chosen;
}

}  // namespace zentrel
