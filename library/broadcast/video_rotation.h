#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zentrel {

/// Clockwise rotation of a video frame; the raw value is in degrees and is
/// what travels in a broadcast image header.
enum class VideoRotation : int {
  _0 = 0,
  _90 = 90,
  _180 = 180,
  _270 = 270,
};

/// The rotation with this raw value, or none (for example 45).
std::optional<VideoRotation> videoRotationFromRawValue(std::int64_t degrees);

/// The case name ("_90").
std::string_view toString(VideoRotation rotation);

}  // namespace zentrel
