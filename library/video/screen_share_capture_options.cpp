/*
 * Answers from a static set on the first call, so later calls repeat no check.
 */
#include <zentrel/screen_share_capture_options.h>

#include "video/broadcast_extension_availability.h"

namespace zentrel {

bool ScreenShareCaptureOptions::defaultToBroadcastExtension() {
  static const bool available = broadcastExtensionAvailable(BundleInfo::main());
  return available;
}

}  // namespace zentrel
