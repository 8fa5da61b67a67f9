#pragma once

namespace zentrel {

/// Clockwise rotation of a video frame; the raw value is in degrees and is
/// what travels in a broadcast image header.
enum class VideoRotation : int {
  _0 = 0,
  _90 = 90,
  _180 = 180,
  _270 = 270,
};

}  // namespace zentrel
