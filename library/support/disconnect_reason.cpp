/*
 * Maps the protocol's disconnect reasons to the library's error kinds with one switch. The integer
 * overload casts and forwards to it, so both forms give the same kind for the same number.
 */
#include "support/disconnect_reason.h"

#include "zentrel_models.pb.h"

namespace zentrel {

ZentrelError errorFromDisconnectReason(proto::DisconnectReason reason) {
  using T = ZentrelErrorType;
  switch (reason) {
    case proto::CLIENT_INITIATED: return ZentrelError(T::cancelled);
    case proto::DUPLICATE_IDENTITY: return ZentrelError(T::duplicateIdentity);
    case proto::SERVER_SHUTDOWN: return ZentrelError(T::serverShutdown);
    case proto::PARTICIPANT_REMOVED: return ZentrelError(T::participantRemoved);
    case proto::ROOM_DELETED: return ZentrelError(T::roomDeleted);
    case proto::STATE_MISMATCH: return ZentrelError(T::stateMismatch);
    case proto::JOIN_FAILURE: return ZentrelError(T::joinFailure);
    // Catches every value without a case above, including numbers cast in by the integer overload.
    default: return ZentrelError(T::unknown);
  }
}

ZentrelError errorFromDisconnectReason(int reason) {
  // The generated enum spans every 32-bit number, so any wire value fits.
  return errorFromDisconnectReason(static_cast<proto::DisconnectReason>(reason));
}

}  // namespace zentrel
