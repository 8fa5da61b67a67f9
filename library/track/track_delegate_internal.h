#pragma once

#include <zentrel/track.h>

#include <memory>

namespace zentrel {

struct TrackInternalState;

/// What a publication hears of the track it holds, on the track's internal
/// delegate queue, in the order the changes happened.
class TrackDelegateInternal {
 public:
  virtual ~TrackDelegateInternal() = default;
  virtual void trackDidUpdateIsMutedShouldSendSignal(const std::shared_ptr<Track>& /*track*/, bool /*isMuted*/,
                                                     bool /*shouldSendSignal*/) {}
  virtual void trackDidMutateStateOldState(const std::shared_ptr<Track>& /*track*/,
                                           const TrackInternalState& /*newState*/,
                                           const TrackInternalState& /*oldState*/) {}
};

}  // namespace zentrel
