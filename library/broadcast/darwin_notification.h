#pragma once

#include <string_view>

namespace zentrel {

/// The system-wide notifications with which the broadcast extension and its
/// host announce the start and the end of a broadcast and ask for its end.
enum class DarwinNotification {
  broadcastStarted,      // posted by the extension
  broadcastStopped,      // posted by the extension
  broadcastRequestStop,  // posted by the host
};

/// The system-wide name a notification is posted under
/// ("iOS_BroadcastStarted", ...).
std::string_view notificationName(DarwinNotification notification);

/// The case name ("broadcastStarted", ...).
std::string_view toString(DarwinNotification notification);

}  // namespace zentrel
