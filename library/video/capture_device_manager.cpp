/*
 * Finds cameras by listing the video nodes under /dev and probing each one; nothing is cached
 * between calls.
 */
#include "video/capture_device_manager.h"

#include <algorithm>
#include <filesystem>

#include "video/v4l2_camera.h"

namespace zentrel {

CaptureDeviceManager& CaptureDeviceManager::shared() {
  // Deliberately not destroyed, so it stays usable while other static objects are torn down at
  // exit.
  static CaptureDeviceManager* instance = new CaptureDeviceManager;
  return *instance;
}

std::vector<std::string> CaptureDeviceManager::videoDevicePaths() const {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0 && entry.is_character_file(ec)) paths.push_back(entry.path());
  }
  // Directory order is unspecified. The sort is by text, so /dev/video10 comes before /dev/video2.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<CaptureDevice> CaptureDeviceManager::cameras() const {
  std::vector<CaptureDevice> devices;
  for (const auto& path : videoDevicePaths()) {
    if (auto device = probeV4L2Camera(path)) devices.push_back(std::move(*device));
  }
  return devices;
}

std::optional<CaptureDevice> CaptureDeviceManager::camera(const std::string& path) const {
  return probeV4L2Camera(path);
}

}  // namespace zentrel
