#pragma once

#include <zentrel/bundle_info.h>

namespace zentrel {

/// Whether a bundle is set up for sharing the screen through the broadcast
/// extension: it names a group, the group's container holds room for the
/// socket, and it names the extension. Reads the file system on each call.
bool broadcastExtensionAvailable(const BundleInfo& bundle);

}  // namespace zentrel
