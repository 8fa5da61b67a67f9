#pragma once

#include <string_view>

namespace zentrel {

/// The state of a connection to the server (the signal client's and the
/// room's).
enum class ConnectionState : int { disconnected = 0, connecting = 1, reconnecting = 2, connected = 3 };

/// ".disconnected", ".connecting", ".reconnecting", ".connected".
std::string_view toString(ConnectionState state);

/// How a dropped session comes back: `quick` resumes the same session,
/// `full` joins again as a new one.
enum class ReconnectMode : int { quick = 0, full = 1 };

/// ".quick", ".full".
std::string_view toString(ReconnectMode mode);

}  // namespace zentrel
