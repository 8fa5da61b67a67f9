#pragma once

#include <zentrel/track.h>

#include <memory>

namespace zentrel {

/// An audio track received from another participant.
class RemoteAudioTrack final : public Track {
 public:
  class Impl;
  explicit RemoteAudioTrack(std::shared_ptr<Impl> impl);

  /// Playout volume, 0 (silent) to 1 (as received).
  double volume() const;
  void setVolume(double volume);
};

}  // namespace zentrel
