#pragma once

#include <compare>
#include <cstddef>
#include <functional>

namespace zentrel {

/// The bitrate and frame-rate ceiling of one video encoding. Ordered by
/// bitrate, then frame rate.
struct VideoEncoding {
  /// Bits per second.
  int maxBitrate = 0;
  int maxFps = 0;

  bool operator==(const VideoEncoding&) const = default;
  auto operator<=>(const VideoEncoding&) const = default;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::VideoEncoding> {
  std::size_t operator()(const zentrel::VideoEncoding& e) const noexcept {
    const std::size_t h = std::hash<int>{}(e.maxBitrate);
    return h ^ (std::hash<int>{}(e.maxFps) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
/// \endcond
