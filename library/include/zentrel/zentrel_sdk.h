#pragma once

#include <functional>
#include <set>
#include <string_view>

namespace zentrel {

/// Kinds of media a device serves.
enum class MediaType { audio, video, text, metadata, muxed };

/// The library's entry points for process-wide set-up.
class ZentrelSDK {
 public:
  static constexpr std::string_view version = "2.5.0";
  static std::string_view sdkVersion() { return version; }

  /// Installs standard output (level debug) as the process's log back-end.
  /// Only the first back-end installed in a process takes effect.
  static void setLoggerStandardOutput();

  /// Creates, once per process, the shared capture-device manager.
  static void prepare();

  /// Reports whether the process may use a device of every given kind
  /// (video and audio only; any other kind is an error and reports false).
  /// Linux has no permission prompt: a kind counts as authorized when a
  /// device of that kind exists and this process can open it.
  /// The completion runs on the shared pool, never inline.
  static void ensureDeviceAccess(std::set<MediaType> types, std::function<void(bool)> completion);
};

}  // namespace zentrel
