#pragma once

#include <zentrel/track.h>

#include <functional>
#include <memory>

namespace zentrel {

namespace rtc {
struct StatsReport;
}

/// Turns one engine report of a sender or receiver into a track's
/// statistics, given the previous ones (null at first, for the rates).
/// Returns `previous` itself when nothing changed, so that a tick without
/// news reports nothing.
using TrackStatisticsMaker = std::function<std::shared_ptr<const TrackStatistics>(
    const rtc::StatsReport& report, const std::shared_ptr<const TrackStatistics>& previous)>;

/// The maker every track's statistics timer uses: by default the metrics
/// subsystem's `makeTrackStatistics`; tests may install their own (null
/// puts the default back). Any thread.
void setTrackStatisticsMaker(TrackStatisticsMaker maker);
TrackStatisticsMaker trackStatisticsMaker();

}  // namespace zentrel
