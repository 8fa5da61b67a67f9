/*
 * Decides frame by frame which to keep, from the timestamps and one stored due time.
 */
#include "support/frame_rate_limiter.h"

#include <cmath>

namespace zentrel {

void FrameRateLimiter::setMaxFramerate(double maxFramerate) {
  // The negated comparison also catches NaN, which `maxFramerate <= 0` would let through.
  if (!(maxFramerate > 0) || !std::isfinite(maxFramerate)) maxFramerate = 0;
  if (maxFramerate == maxFramerate_) return;
  maxFramerate_ = maxFramerate;
  // Rounded down: a source at exactly the rate is never faster than it.
  intervalNs_ = maxFramerate > 0 ? static_cast<std::int64_t>(std::floor(1e9 / maxFramerate)) : 0;
  dueNs_.reset();
}

bool FrameRateLimiter::shouldKeep(std::int64_t timestampNs) {
  if (intervalNs_ == 0) return true;
  if (!dueNs_ || timestampNs < lastKeptNs_ || timestampNs - *dueNs_ >= intervalNs_) {
    dueNs_ = timestampNs + intervalNs_ / 2;
    lastKeptNs_ = timestampNs;
    return true;
  }
  // At 20 fps (50 ms), frames at 0, 33, 67 and 100 ms meet due times none, 25, 75 and 75: only 67
  // is dropped.
  if (timestampNs < *dueNs_) return false;
  *dueNs_ += intervalNs_;
  lastKeptNs_ = timestampNs;
  return true;
}

}  // namespace zentrel
