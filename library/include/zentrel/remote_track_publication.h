#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/track_publication.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zentrel {

/// The quality of a simulcast video asked of the server.
enum class VideoQuality : int { low = 0, medium = 1, high = 2 };
std::string_view toString(VideoQuality quality);

/// Where a received publication stands with this client.
enum class SubscriptionState : int { subscribed = 0, notAllowed = 1, unsubscribed = 2 };
std::string_view toString(SubscriptionState state);

/// What this client asks the server to forward of a subscribed track.
struct TrackSettings {
  bool isEnabled = false;
  Dimensions dimensions{0, 0};
  VideoQuality videoQuality = VideoQuality::low;
  std::uint32_t preferredFPS = 0;
  bool operator==(const TrackSettings&) const = default;
  /// "TrackSettings(enabled: true, dimensions: 640x360, videoQuality: high)".
  std::string description() const;
};

/// A track another participant publishes, as the server announces it; its
/// track is attached once this client receives it.
class RemoteTrackPublication final : public TrackPublication {
 public:
  explicit RemoteTrackPublication(std::shared_ptr<Impl> impl);

  /// The publisher allows this client to receive the track.
  bool isSubscriptionAllowed() const;
  SubscriptionState subscriptionState() const;
  /// Received, allowed, and not unsubscribed by this client.
  bool isSubscribed() const override;
  bool isEnabled() const;
  TrackSettings trackSettings() const;

  /// Asks the server to start (stop) forwarding the track; the track
  /// arrives (leaves) later with the participant's subscribe events. A
  /// repeated value does nothing. Throws `ZentrelError` invalidState when
  /// the participant or room is gone, or the send's error. Blocking: not
  /// from a delegate queue; use the callback form there.
  void setSubscribed(bool subscribed);
  void setSubscribed(bool subscribed, std::function<void(std::exception_ptr)> completion);

  /// Change one field of the track settings and send them. Only without
  /// adaptive stream and while subscribed: otherwise invalidState
  /// "adaptiveStream must be disabled and track must be subscribed". An
  /// equal value does nothing; a failed send keeps the previous settings
  /// and is not reported.
  void setEnabled(bool enabled);
  void setVideoQuality(VideoQuality quality);
  void setPreferredDimensions(Dimensions dimensions);
  void setPreferredFPS(std::uint32_t fps);
  /// Callback forms: `completion` runs on a pool thread, never inline.
  void setEnabled(bool enabled, std::function<void(std::exception_ptr)> completion);
  void setVideoQuality(VideoQuality quality, std::function<void(std::exception_ptr)> completion);
  void setPreferredDimensions(Dimensions dimensions, std::function<void(std::exception_ptr)> completion);
  void setPreferredFPS(std::uint32_t fps, std::function<void(std::exception_ptr)> completion);
};

}  // namespace zentrel
