/*
 * Maps each broadcast notification to two strings: the system-wide name that both processes must
 * use alike, and the plain case name.
 */
#include "broadcast/darwin_notification.h"

namespace zentrel {

std::string_view notificationName(DarwinNotification notification) {
  switch (notification) {
    case DarwinNotification::broadcastStarted: return "iOS_BroadcastStarted";
    case DarwinNotification::broadcastStopped: return "iOS_BroadcastStopped";
    case DarwinNotification::broadcastRequestStop: return "iOS_BroadcastRequestStop";
  }
  // Reached only with a value outside the enumeration, since every enumerator returns above.
  return "";
}

std::string_view toString(DarwinNotification notification) {
  switch (notification) {
    case DarwinNotification::broadcastStarted: return "broadcastStarted";
    case DarwinNotification::broadcastStopped: return "broadcastStopped";
    case DarwinNotification::broadcastRequestStop: return "broadcastRequestStop";
  }
  return "";
}

}  // namespace zentrel
