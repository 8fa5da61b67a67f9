#pragma once

#include "platform/socket_path.h"

#include <zentrel/bundle_info.h>

#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// How the broadcast extension and its host find each other: both derive
/// the same application group and socket path from their own bundles.
/// Computed on each call; safe from any thread.
class BroadcastBundleInfo {
 public:
  static constexpr std::string_view groupIdentifierKey = "RTCAppGroupIdentifier";
  static constexpr std::string_view screenSharingExtensionKey = "RTCScreenSharingExtension";
  static constexpr std::string_view socketFileName = "rtc_SSFD";

  /// The text under "RTCAppGroupIdentifier"; otherwise "group." + the
  /// bundle identifier without one trailing ".broadcast"; none without a
  /// bundle identifier.
  static std::optional<std::string> groupIdentifier(const BundleInfo& bundle = BundleInfo::main());

  /// The text under "RTCScreenSharingExtension"; otherwise the bundle
  /// identifier + ".broadcast"; none without a bundle identifier.
  static std::optional<std::string> screenSharingExtension(const BundleInfo& bundle = BundleInfo::main());

  /// "rtc_SSFD" in the group's shared container; none when the process is
  /// not entitled to the group or the path is too long for a socket.
  static std::optional<SocketPath> socketPath(std::string_view groupIdentifier);
};

}  // namespace zentrel
