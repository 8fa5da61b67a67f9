#pragma once

#include <zentrel/participant.h>

#include <map>
#include <memory>
#include <string>

namespace zentrel {

class LocalParticipant;
class LocalTrackPublication;
class RemoteParticipant;
class RemoteTrackPublication;
class TrackPublication;
class TrackSid;
class ZentrelError;
enum class StreamState : int;

/// Events of one participant, delivered on the participant's delegate
/// queue, never inline. Every method does nothing by default.
class ParticipantDelegate {
 public:
  virtual ~ParticipantDelegate() = default;
  virtual void participantDidUpdateMetadata(const std::shared_ptr<Participant>& /*participant*/,
                                            const std::string& /*metadata*/) {}
  virtual void participantDidUpdateName(const std::shared_ptr<Participant>& /*participant*/,
                                        const std::string& /*name*/) {}
  virtual void participantDidUpdateIsSpeaking(const std::shared_ptr<Participant>& /*participant*/,
                                              bool /*isSpeaking*/) {}
  virtual void participantDidUpdateConnectionQuality(const std::shared_ptr<Participant>& /*participant*/,
                                                     ConnectionQuality /*quality*/) {}
  virtual void participantDidUpdatePermissions(const std::shared_ptr<Participant>& /*participant*/,
                                               const ParticipantPermissions& /*permissions*/) {}
  /// `attributes` holds the changed keys only; a removed key maps to "".
  virtual void participantDidUpdateAttributes(const std::shared_ptr<Participant>& /*participant*/,
                                              const std::map<std::string, std::string>& /*attributes*/) {}
  /// A publication of this participant was muted or unmuted.
  virtual void participantTrackPublicationDidUpdateIsMuted(const std::shared_ptr<Participant>& /*participant*/,
                                                           const std::shared_ptr<TrackPublication>& /*publication*/,
                                                           bool /*isMuted*/) {}
  /// The server started or paused forwarding a received publication.
  virtual void participantTrackPublicationDidUpdateStreamState(
      const std::shared_ptr<Participant>& /*participant*/, const std::shared_ptr<TrackPublication>& /*publication*/,
      StreamState /*streamState*/) {}
  /// The local participant published or unpublished a track.
  virtual void localParticipantDidPublishTrack(const std::shared_ptr<LocalParticipant>& /*participant*/,
                                               const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  virtual void localParticipantDidUnpublishTrack(const std::shared_ptr<LocalParticipant>& /*participant*/,
                                                 const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  /// Someone subscribed to a track the local participant publishes.
  virtual void localParticipantRemoteDidSubscribeTrack(const std::shared_ptr<LocalParticipant>& /*participant*/,
                                                       const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  /// The remote participant published (unpublished) a track; a publication
  /// is announced once the room is connected.
  virtual void remoteParticipantDidPublishTrack(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void remoteParticipantDidUnpublishTrack(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                  const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  /// A publication's track was received and attached (detached).
  virtual void participantDidSubscribeTrack(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                            const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void participantDidUnsubscribeTrack(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                              const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  /// A received track could not be attached to a publication.
  virtual void participantDidFailToSubscribeTrackWithSid(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                         const TrackSid& /*trackSid*/,
                                                         const ZentrelError& /*error*/) {}
  /// The publisher allowed or disallowed this client to receive a track.
  virtual void participantTrackPublicationDidUpdateIsSubscriptionAllowed(
      const std::shared_ptr<RemoteParticipant>& /*participant*/,
      const std::shared_ptr<RemoteTrackPublication>& /*publication*/, bool /*isSubscriptionAllowed*/) {}
  /// User data this remote participant sent.
  virtual void participantDidReceiveDataForTopic(const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                 const std::string& /*data*/, const std::string& /*topic*/) {}
};

}  // namespace zentrel
