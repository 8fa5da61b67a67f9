/*
 * Gathers what is known about the machine from uname and from kernel text files. The network kind
 * takes two steps: the route table gives the interface of the default route, then that interface's
 * directory under the network class tree tells its kind. Unreadable or unknown input gives no
 * value, apart from the version, which falls back to "0". The paths are parameters of the inner
 * function, so it can run on a prepared tree.
 */
#include "signal/platform_info.h"

#include <sys/utsname.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace zentrel {
namespace {

// Interface types from <linux/if_arp.h>.
constexpr int kArphrdEther = 1;
constexpr int kArphrdRawIp = 519;
// The type file holds a decimal number, so this one is read there as 65534.
constexpr int kArphrdNone = 0xFFFE;

std::optional<std::string> readFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::string> defaultRouteInterface(const std::filesystem::path& routeTable) {
  std::ifstream in(routeTable);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;  // header
  std::optional<std::string> best;
  long bestMetric = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
    // The default route is the one with an all-zero destination and mask, which the kernel writes
    // in hexadecimal.
    if (destination != "00000000" || mask != "00000000") continue;
    long flagBits = 0, metricValue = 0;
    try {
      // Flags are hexadecimal, the metric decimal: flags "0003" give 3, whose lowest bit marks the
      // route as up.
      flagBits = std::stol(flags, nullptr, 16);
      metricValue = std::stol(metric);
    } catch (...) {
      continue;
    }
    if (!(flagBits & 0x1)) continue;  // RTF_UP
    // The lowest metric wins and the first line wins a tie: with 600 and then 100, the second is
    // taken.
    if (!best || metricValue < bestMetric) {
      best = iface;
      bestMetric = metricValue;
    }
  }
  return best;
}

std::optional<std::string> ueventDevType(const std::filesystem::path& uevent) {
  std::ifstream in(uevent);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return std::nullopt;
}

}  // namespace

std::string PlatformInfo::osName() { return "linux"; }

std::string PlatformInfo::osVersion() {
  utsname info{};
  if (uname(&info) != 0) return "0";
  return formatOsVersion(info.release);
}

std::optional<std::string> PlatformInfo::deviceModel() {
  utsname info{};
  if (uname(&info) != 0 || info.machine[0] == '\0') return std::nullopt;
  return std::string(info.machine);
}

std::optional<std::string> PlatformInfo::networkType() { return networkTypeFrom("/proc/net/route", "/sys/class/net"); }

std::string PlatformInfo::formatOsVersion(std::string_view release) {
  std::array<unsigned long long, 3> numbers{0, 0, 0};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const char* begin = release.data() + pos;
    const char* end = release.data() + release.size();
    // A number that is missing or too large for the type stops the scan and counts as zero; "6."
    // thus gives 6, 0, 0, printed as "6".
    auto [next, ec] = std::from_chars(begin, end, numbers[i]);
    if (ec != std::errc()) {
      numbers[i] = 0;
      break;
    }
    pos = static_cast<std::size_t>(next - release.data());
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  const auto [major, minor, patch] = numbers;
  std::string out = std::to_string(major);
  if (minor != 0 || patch != 0) out += "." + std::to_string(minor);
  if (patch != 0) out += "." + std::to_string(patch);
  return out;
}

std::optional<std::string> PlatformInfo::networkTypeFrom(const std::filesystem::path& routeTable,
                                                         const std::filesystem::path& netClassDirectory) {
  const auto iface = defaultRouteInterface(routeTable);
  // The name becomes a path component, so one that would lead out of the directory is refused.
  if (!iface || iface->find('/') != std::string::npos || *iface == "." || *iface == "..") {
    return std::nullopt;
  }
  const auto dir = netClassDirectory / *iface;
  std::error_code ec;
  const auto devType = ueventDevType(dir / "uevent");
  // Wireless must be tested before the type number, because Wi-Fi interfaces report the Ethernet
  // type as well and would come out as "wired". The error_code overloads keep exists from
  // throwing.
  if (devType == "wlan" || std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec)) {
    return "wifi";
  }
  if (devType == "wwan") return "cellular";
  const auto typeText = readFirstLine(dir / "type");
  if (!typeText) return std::nullopt;
  // The -1 stays when the text is no number, and it matches none of the types below.
  int type = -1;
  std::from_chars(typeText->data(), typeText->data() + typeText->size(), type);
  if (type == kArphrdRawIp || type == kArphrdNone) {
    // Mobile broadband modems expose raw IP interfaces.
    if (devType == "wwan" || iface->rfind("wwan", 0) == 0 || iface->rfind("rmnet", 0) == 0) return "cellular";
    return std::nullopt;
  }
  if (type == kArphrdEther) return "wired";
  return std::nullopt;
}

}  // namespace zentrel
