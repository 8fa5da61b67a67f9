#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/video_encoding.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zentrel {

/// A video size with the encoding used for it. Equal when both parts are;
/// ordered by pixel area, then bitrate, then frame rate, so two different
/// sizes of the same area are equivalent but not equal.
struct VideoParameters {
  Dimensions dimensions;
  VideoEncoding encoding;

  bool operator==(const VideoParameters&) const = default;

  std::weak_ordering operator<=>(const VideoParameters& other) const {
    const auto area = std::int64_t{dimensions.width} * dimensions.height;
    const auto otherArea = std::int64_t{other.dimensions.width} * other.dimensions.height;
    if (const auto byArea = area <=> otherArea; byArea != 0) return byArea;
    if (const auto byBitrate = encoding.maxBitrate <=> other.encoding.maxBitrate; byBitrate != 0) return byBitrate;
    return encoding.maxFps <=> other.encoding.maxFps;
  }
};

}  // namespace zentrel

template <>
struct std::hash<zentrel::VideoParameters> {
  std::size_t operator()(const zentrel::VideoParameters& p) const noexcept {
    const std::size_t h = std::hash<zentrel::Dimensions>{}(p.dimensions);
    return h ^ (std::hash<zentrel::VideoEncoding>{}(p.encoding) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
