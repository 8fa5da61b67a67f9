/*
 * Tests access to cameras and microphones by opening their device nodes and closing them again.
 * One node that opens is enough for a media type, but every requested type must pass.
 */
#include "video/device_access.h"

#include "video/capture_device_manager.h"

#include <zentrel/logging.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace zentrel {
namespace {

// ALSA capture nodes are named pcmC<card>D<device>c.
std::vector<std::string> audioCaptureNodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  // The whole name must match: pcmC0D0c is accepted, while pcmC0D0p is not.
  static const std::regex capture("pcmC[0-9]+D[0-9]+c");
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
    if (std::regex_match(entry.path().filename().string(), capture)) nodes.push_back(entry.path());
  }
  return nodes;
}

}  // namespace

bool canOpenAnyDevice(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // O_NONBLOCK keeps the open from waiting for a sound device that is in use elsewhere.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<bool> ensureDeviceAccess(std::set<MediaType> types) {
  // All types are checked before a device is touched. An empty set passes both loops and yields
  // true.
  for (MediaType type : types) {
    if (type != MediaType::video && type != MediaType::audio) {
      ZT_LOG(LogLevel::error, "types must be .video or .audio");
      co_return false;
    }
  }
  for (MediaType type : types) {
    const bool authorized = type == MediaType::video
                                ? canOpenAnyDevice(CaptureDeviceManager::shared().videoDevicePaths())
                                : canOpenAnyDevice(audioCaptureNodes());
    if (!authorized) co_return false;
  }
  co_return true;
}

}  // namespace zentrel
