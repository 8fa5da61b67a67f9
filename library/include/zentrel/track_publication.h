#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/encryption_type.h>
#include <zentrel/subscription.h>
#include <zentrel/track.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

class Participant;

/// Whether the server forwards a received track's media now.
enum class StreamState : int { paused = 0, active = 1 };
/// "paused", "active".
std::string_view toString(StreamState state);

/// The server's announcement of one track, and the track once attached.
/// Accessors read one snapshot of its state.
class TrackPublication : public std::enable_shared_from_this<TrackPublication> {
 public:
  class Impl;

  virtual ~TrackPublication();
  TrackPublication(const TrackPublication&) = delete;
  TrackPublication& operator=(const TrackPublication&) = delete;

  Track::Sid sid() const;
  Track::Kind kind() const;
  Track::Source source() const;
  std::string name() const;
  std::shared_ptr<Track> track() const;
  /// The track's mute state; without a track, the server's word.
  bool isMuted() const;
  std::optional<Dimensions> dimensions() const;
  bool isSimulcasted() const;
  std::string mimeType() const;
  /// A track is attached (a received publication adds its own conditions).
  virtual bool isSubscribed() const;
  EncryptionType encryptionType() const;
  StreamState streamState() const;

  /// Calls `observer` on the main executor after each change of this
  /// publication, until the token is cancelled or destroyed.
  [[nodiscard]] std::shared_ptr<Subscription> observeChanges(std::function<void()> observer);

 protected:
  explicit TrackPublication(std::shared_ptr<Impl> impl);

 private:
  friend struct ImplAccess;
  Impl& impl() const { return *impl_; }
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel
