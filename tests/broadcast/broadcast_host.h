#pragma once

#include <zentrel/app_group_container.h>
#include <zentrel/bundle_info.h>

#include <filesystem>
#include <string>

#include "broadcast/private_runtime_directory.h"
#include "platform/broadcast_bundle_info.h"
#include "platform/socket_path.h"

namespace zentrel::test {

/// Makes this process the host application of the extension's `group`, in
/// a private runtime directory: its bundle, the group's container, and no
/// socket left over from an earlier test. Returns the group's socket path.
inline SocketPath becomeBroadcastHost(const std::string& group) {
  usePrivateRuntimeDirectory();
  BundleInfo host;
  host.setBundleIdentifier("io.zentrel.example");
  BundleInfo::main().replaceContents(host);
  AppGroupContainer::create(group);
  SocketPath path = *BroadcastBundleInfo::socketPath(group);
  std::filesystem::remove(path.path());
  return path;
}

}  // namespace zentrel::test
