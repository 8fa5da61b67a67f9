#pragma once

#include <zentrel/video_rotation.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zentrel {

/// The rotation with this raw value, or none (for example 45).
std::optional<VideoRotation> videoRotationFromRawValue(std::int64_t degrees);

/// The case name ("_90").
std::string_view toString(VideoRotation rotation);

}  // namespace zentrel
