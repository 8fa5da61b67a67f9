#include "support/disconnect_reason.h"

namespace zentrel {

ZentrelError errorFromDisconnectReason(int reason) {
  using R = DisconnectReason;
  using T = ZentrelErrorType;
  switch (static_cast<R>(reason)) {
    case R::CLIENT_INITIATED: return ZentrelError(T::cancelled);
    case R::DUPLICATE_IDENTITY: return ZentrelError(T::duplicateIdentity);
    case R::SERVER_SHUTDOWN: return ZentrelError(T::serverShutdown);
    case R::PARTICIPANT_REMOVED: return ZentrelError(T::participantRemoved);
    case R::ROOM_DELETED: return ZentrelError(T::roomDeleted);
    case R::STATE_MISMATCH: return ZentrelError(T::stateMismatch);
    case R::JOIN_FAILURE: return ZentrelError(T::joinFailure);
    default: return ZentrelError(T::unknown);
  }
}

}  // namespace zentrel
