#pragma once

namespace zentrel {

/// What a video sender gives up first when bandwidth or CPU runs short.
/// `automatic` keeps the resolution of screen shares and simulcast
/// publications and otherwise leaves the engine's choice alone.
enum class DegradationPreference : int {
  automatic = 0,
  disabled = 1,
  maintainFramerate = 2,
  maintainResolution = 3,
  balanced = 4,
};

}  // namespace zentrel
