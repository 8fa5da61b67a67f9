#pragma once

#include <cstdint>
#include <optional>

namespace zentrel {

/// Thins a stream of frames to a frame rate by their timestamps. A running
/// due time advances by exactly one interval per kept frame, and a frame is
/// kept once its timestamp reaches it: N fps from any faster source, and
/// every frame of a source at or below the rate. Deciding by the gap since
/// the last kept frame instead would keep every other frame of a 30 fps
/// source capped at 20 (15 fps).
///
/// The schedule starts half an interval after the first frame, so that a
/// source at exactly the rate is not thinned by up to half an interval of
/// jitter. It starts again after a gap of a whole interval past the due
/// time (a paused source or a stall; no burst to catch up with), and when a
/// timestamp goes back before the last kept one (a restarted clock).
///
/// Not thread-safe: one thread decides for a stream.
class FrameRateLimiter {
 public:
  /// `maxFramerate` 0 or less keeps every frame.
  explicit FrameRateLimiter(double maxFramerate = 0) { setMaxFramerate(maxFramerate); }

  /// A different rate starts a new schedule at the next frame; the same
  /// rate again changes nothing.
  void setMaxFramerate(double maxFramerate);
  double maxFramerate() const { return maxFramerate_; }

  /// Whether to keep the frame taken at `timestampNs` (nanoseconds on any
  /// clock that the stream keeps to).
  bool shouldKeep(std::int64_t timestampNs);

 private:
  double maxFramerate_ = 0;
  std::int64_t intervalNs_ = 0;  // 0: no limit
  std::optional<std::int64_t> dueNs_;
  std::int64_t lastKeptNs_ = 0;
};

}  // namespace zentrel
