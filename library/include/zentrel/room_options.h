#pragma once

namespace zentrel {

/// Room-wide behaviour. Compared field by field.
struct RoomOptions {
  bool adaptiveStream = false;
  bool dynacast = false;
  bool stopLocalTrackOnUnpublish = true;
  bool suspendLocalVideoTracksInBackground = true;
  bool reportRemoteTrackStatistics = false;

  bool operator==(const RoomOptions&) const = default;
};

}  // namespace zentrel
