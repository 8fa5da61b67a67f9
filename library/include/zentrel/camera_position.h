#pragma once

namespace zentrel {

/// Which way a camera faces.
enum class CameraPosition : int { unspecified = 0, back = 1, front = 2 };

}  // namespace zentrel
