/*
 * Turns connection states and reconnect modes into fixed dotted words for log lines; the views
 * point at string literals, so they stay valid for the whole run.
 */
#include <zentrel/connection_state.h>

namespace zentrel {

std::string_view toString(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected:
      return ".disconnected";
    case ConnectionState::connecting:
      return ".connecting";
    case ConnectionState::reconnecting:
      return ".reconnecting";
    case ConnectionState::connected:
      return ".connected";
  }
  // Reached only by a value outside the enumeration.
  return ".disconnected";
}

std::string_view toString(ReconnectMode mode) {
  switch (mode) {
    case ReconnectMode::quick:
      return ".quick";
    case ReconnectMode::full:
      return ".full";
  }
  return ".quick";
}

}  // namespace zentrel
