#pragma once

#include <string>
#include <vector>

namespace zentrel {

/// Which tracks of the local participant one remote participant may
/// subscribe to.
struct ParticipantTrackPermission {
  /// The remote participant's sid.
  std::string participantSid;
  /// Every track, present and future.
  bool allTracksAllowed = false;
  /// The allowed tracks' sids, when not all are.
  std::vector<std::string> allowedTrackSids;

  bool operator==(const ParticipantTrackPermission&) const = default;
};

}  // namespace zentrel
