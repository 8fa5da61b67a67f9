#pragma once

#include <zentrel/dimensions.h>

namespace zentrel {

/// How the screen is captured for a screen-share track. Compared field by
/// field.
struct ScreenShareCaptureOptions {
  Dimensions dimensions = Dimensions::h1080_169;
  int fps = 30;
  bool showCursor = true;
  /// Also capture the application's audio.
  bool appAudio = false;
  /// Share the screen through the broadcast extension rather than in-app.
  bool useBroadcastExtension = defaultToBroadcastExtension();
  bool includeCurrentApplication = false;

  bool operator==(const ScreenShareCaptureOptions&) const = default;

  /// True when the program's bundle settings give a broadcast group, a
  /// socket path in its container and an extension identifier. Worked out
  /// on first use and kept for the life of the process: set bundle values
  /// in code before any options are made.
  static bool defaultToBroadcastExtension();
};

}  // namespace zentrel
