#pragma once

#include <zentrel/track_publication.h>

#include <exception>
#include <functional>
#include <memory>

namespace zentrel {

/// A track this client published.
class LocalTrackPublication final : public TrackPublication {
 public:
  explicit LocalTrackPublication(std::shared_ptr<Impl> impl);

  /// Mutes (unmutes) the local track; the server and the delegates learn of
  /// it. Throws `ZentrelError` invalidState "track is nil or not a
  /// LocalTrack" without a local track, or the track's error. Not from a
  /// delegate queue: use the callback form there.
  void mute();
  void unmute();
  /// Callback forms: `completion` runs on a pool thread, never inline.
  void mute(std::function<void(std::exception_ptr)> completion);
  void unmute(std::function<void(std::exception_ptr)> completion);
};

}  // namespace zentrel
