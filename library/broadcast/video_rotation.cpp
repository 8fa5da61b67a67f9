/*
 * Turns raw degrees into a rotation case, and a case into its name. Only exactly 0, 90, 180 and
 * 270 match: 360 or -90 gives none, with no wrapping.
 */
#include "broadcast/video_rotation.h"

namespace zentrel {

std::optional<VideoRotation> videoRotationFromRawValue(std::int64_t degrees) {
  switch (degrees) {
    case 0: return VideoRotation::_0;
    case 90: return VideoRotation::_90;
    case 180: return VideoRotation::_180;
    case 270: return VideoRotation::_270;
    default: return std::nullopt;
  }
}

std::string_view toString(VideoRotation rotation) {
  switch (rotation) {
    case VideoRotation::_0: return "_0";
    case VideoRotation::_90: return "_90";
    case VideoRotation::_180: return "_180";
    case VideoRotation::_270: return "_270";
  }
  return "";
}

}  // namespace zentrel
