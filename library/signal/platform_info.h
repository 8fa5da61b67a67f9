#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// What the connect query tells the server about this device.
class PlatformInfo {
 public:
  /// "linux".
  static std::string osName();
  /// The kernel release formatted as a version (see `formatOsVersion`).
  static std::string osVersion();
  /// The machine field of `uname` ("x86_64", "aarch64"), none when unreadable.
  static std::optional<std::string> deviceModel();
  /// "wifi", "cellular" or "wired" for the interface of the default route;
  /// none for any other kind or when there is no default route.
  static std::optional<std::string> networkType();

  /// The leading numbers of a release text ("6.1.0-18-amd64"): the major
  /// number; "." and the minor when minor or patch is not zero; "." and the
  /// patch when patch is not zero ("6.1", "5.15.133", "6", "6.0.1").
  /// Missing numbers count as zero.
  static std::string formatOsVersion(std::string_view release);

  /// `networkType` read from a route table in the format of /proc/net/route
  /// and a /sys/class/net tree.
  static std::optional<std::string> networkTypeFrom(const std::filesystem::path& routeTable,
                                                    const std::filesystem::path& netClassDirectory);
};

}  // namespace zentrel
