#pragma once

#include <zentrel/remote_track_publication.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "track/track_publication_impl.h"

namespace zentrel {

class RemoteParticipant;

/// What a received publication adds: the subscription the client asks for,
/// the track settings it sends, the server's mute flag and permission.
class RemoteTrackPublicationImpl final : public TrackPublication::Impl {
 public:
  RemoteTrackPublicationImpl(const proto::TrackInfo& info, std::weak_ptr<Participant> participant);

  static std::shared_ptr<RemoteTrackPublication> create(const proto::TrackInfo& info,
                                                        std::weak_ptr<Participant> participant);
  static RemoteTrackPublicationImpl& of(const RemoteTrackPublication& publication);

  /// Attaching a received track resets the settings and takes the server's
  /// mute flag; detaching one reports the unsubscription.
  std::shared_ptr<Track> setTrack(std::shared_ptr<Track> track) override;

  /// The server's mute flag; reported here only while no track is attached
  /// (an attached track reports its own change).
  void setMetadataMuted(bool muted);
  void setSubscriptionAllowed(bool allowed);

  bool isSubscribed() const;
  SubscriptionState subscriptionState() const;

  boost::asio::awaitable<void> setSubscribed(bool subscribed);
  /// Sends `settings` with one field changed, when the mode allows it.
  boost::asio::awaitable<void> changeSettings(TrackSettings settings);

 private:
  bool adaptiveStreamApplies() const;
  boost::asio::awaitable<void> send(TrackSettings settings);
  std::shared_ptr<RemoteParticipant> remoteParticipant() const;
};

}  // namespace zentrel
