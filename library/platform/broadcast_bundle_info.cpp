/*
 * Derives the names that let an app and its broadcast extension meet, preferring configured text
 * over values built from the bundle identifier.
 */
#include "platform/broadcast_bundle_info.h"

#include <zentrel/app_group_container.h>

namespace zentrel {

std::optional<std::string> BroadcastBundleInfo::groupIdentifier(const BundleInfo& bundle) {
  if (auto configured = bundle.string(groupIdentifierKey)) return configured;
  auto identifier = bundle.bundleIdentifier();
  if (!identifier) return std::nullopt;
  constexpr std::string_view suffix = ".broadcast";
  if (identifier->size() >= suffix.size() &&
      std::string_view(*identifier).substr(identifier->size() - suffix.size()) == suffix) {
    // Both sides reach one group this way: demo.app.broadcast and demo.app each give
    // group.demo.app.
    identifier->resize(identifier->size() - suffix.size());
  }
  return "group." + *identifier;
}

std::optional<std::string> BroadcastBundleInfo::screenSharingExtension(const BundleInfo& bundle) {
  if (auto configured = bundle.string(screenSharingExtensionKey)) return configured;
  const auto identifier = bundle.bundleIdentifier();
  if (!identifier) return std::nullopt;
  return *identifier + ".broadcast";
}

std::optional<SocketPath> BroadcastBundleInfo::socketPath(std::string_view groupIdentifier) {
  // containerDirectory does not create the container, so there is no socket path until it exists.
  const auto container = AppGroupContainer::containerDirectory(groupIdentifier);
  if (!container) return std::nullopt;
  return SocketPath::create((*container / std::string(socketFileName)).string());
}

}  // namespace zentrel
