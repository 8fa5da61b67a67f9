#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zentrel {

/// Lists the machine's video capture devices (Video4Linux nodes).
class CaptureDeviceManager {
 public:
  /// The process-wide manager, created on first use.
  static CaptureDeviceManager& shared();

  /// Paths of the video capture nodes (/dev/video*), sorted; listed anew on
  /// every call because devices come and go.
  std::vector<std::string> videoDevicePaths() const;

 private:
  CaptureDeviceManager() = default;
};

}  // namespace zentrel
