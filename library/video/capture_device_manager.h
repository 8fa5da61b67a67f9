#pragma once

#include <zentrel/capture_device.h>

#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// Lists the machine's video capture devices (Video4Linux nodes). Listed
/// anew on every call because devices come and go.
class CaptureDeviceManager {
 public:
  /// The process-wide manager, created on first use.
  static CaptureDeviceManager& shared();

  /// Paths of the video nodes (/dev/video*), sorted, cameras or not.
  std::vector<std::string> videoDevicePaths() const;

  /// The cameras among those nodes, in path order, with the formats the
  /// library can capture from them. Opens each node briefly.
  std::vector<CaptureDevice> cameras() const;

  /// The camera at `path`, or none when there is no such node or it is no
  /// camera.
  std::optional<CaptureDevice> camera(const std::string& path) const;

 private:
  CaptureDeviceManager() = default;
};

}  // namespace zentrel
