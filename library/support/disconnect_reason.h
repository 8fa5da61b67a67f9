#pragma once

#include <zentrel/errors.h>

namespace zentrel {

/// Reasons the server gives for ending a session, by their wire numbers.
enum class DisconnectReason : int {
  UNKNOWN_REASON = 0,
  CLIENT_INITIATED = 1,
  DUPLICATE_IDENTITY = 2,
  SERVER_SHUTDOWN = 3,
  PARTICIPANT_REMOVED = 4,
  ROOM_DELETED = 5,
  STATE_MISMATCH = 6,
  JOIN_FAILURE = 7,
  MIGRATION = 8,
  SIGNAL_CLOSE = 9,
  ROOM_CLOSED = 10,
  USER_UNAVAILABLE = 11,
  USER_REJECTED = 12,
  SIP_TRUNK_FAILURE = 13,
};

/// The error a server disconnect reason stands for; any number without a
/// kind of its own (also one unknown to us) gives `unknown`. No message.
ZentrelError errorFromDisconnectReason(int reason);

}  // namespace zentrel
