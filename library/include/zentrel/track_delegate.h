#pragma once

#include <zentrel/track.h>

#include <memory>

namespace zentrel {

/// Events of one track, on the track's delegate queue, never inline. Every
/// method does nothing by default.
class TrackDelegate {
 public:
  virtual ~TrackDelegate() = default;
  virtual void trackDidUpdateDimensions(const std::shared_ptr<Track>& /*track*/,
                                        std::optional<Dimensions> /*dimensions*/) {}
  virtual void trackDidUpdateStatisticsSimulcastStatistics(
      const std::shared_ptr<Track>& /*track*/, const std::shared_ptr<const TrackStatistics>& /*statistics*/,
      const Track::SimulcastStatistics& /*simulcastStatistics*/) {}
};

}  // namespace zentrel
