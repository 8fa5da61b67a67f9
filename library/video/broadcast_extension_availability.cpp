/*
 * Checks in order of dependence: without a group identifier there is no socket path to look up,
 * and the extension is consulted last.
 */
#include "video/broadcast_extension_availability.h"

#include "platform/broadcast_bundle_info.h"

namespace zentrel {

bool broadcastExtensionAvailable(const BundleInfo& bundle) {
  const auto group = BroadcastBundleInfo::groupIdentifier(bundle);
  if (!group) return false;
  return BroadcastBundleInfo::socketPath(*group).has_value() &&
         BroadcastBundleInfo::screenSharingExtension(bundle).has_value();
}

}  // namespace zentrel
