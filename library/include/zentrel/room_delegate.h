#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/errors.h>
#include <zentrel/participant.h>
#include <zentrel/remote_participant.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

class LocalParticipant;
class LocalTrackPublication;
class RemoteTrackPublication;
class Room;
class TrackPublication;
class TrackSid;
enum class StreamState : int;

/// Events of a room, delivered one at a time on the room's delegate queue,
/// never on the caller's thread. Every method does nothing by default.
class RoomDelegate {
 public:
  virtual ~RoomDelegate() = default;
  virtual void roomDidUpdateConnectionStateFrom(Room& /*room*/, ConnectionState /*state*/,
                                                ConnectionState /*oldState*/) {}
  virtual void roomDidConnect(Room& /*room*/) {}
  virtual void roomIsReconnecting(Room& /*room*/) {}
  virtual void roomDidReconnect(Room& /*room*/) {}
  virtual void roomDidDisconnectWithError(Room& /*room*/, std::optional<ZentrelError> /*error*/) {}
  virtual void roomDidFailToConnectWithError(Room& /*room*/, std::optional<ZentrelError> /*error*/) {}
  virtual void roomDidUpdateReconnectMode(Room& /*room*/, ReconnectMode /*mode*/) {}
  virtual void roomDidUpdateMetadata(Room& /*room*/, std::string /*metadata*/) {}
  virtual void roomDidUpdateIsRecording(Room& /*room*/, bool /*isRecording*/) {}
  /// The speaking participants, the quietest first (or in the server's
  /// order when they come over the data channel).
  virtual void roomDidUpdateSpeakingParticipants(Room& /*room*/,
                                                 const std::vector<std::shared_ptr<Participant>>& /*participants*/) {}
  virtual void roomParticipantDidConnect(Room& /*room*/, const std::shared_ptr<RemoteParticipant>& /*participant*/) {}
  virtual void roomParticipantDidDisconnect(Room& /*room*/,
                                            const std::shared_ptr<RemoteParticipant>& /*participant*/) {}
  /// User data; `participant` is null when the sender is not (or no longer)
  /// in the room.
  virtual void roomParticipantDidReceiveDataForTopic(Room& /*room*/,
                                                     const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                     const std::string& /*data*/, const std::string& /*topic*/) {}

  // Mirrors of every participant's events.
  virtual void roomParticipantDidUpdateMetadata(Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
                                                const std::string& /*metadata*/) {}
  virtual void roomParticipantDidUpdateName(Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
                                            const std::string& /*name*/) {}
  virtual void roomParticipantDidUpdateConnectionQuality(Room& /*room*/,
                                                         const std::shared_ptr<Participant>& /*participant*/,
                                                         ConnectionQuality /*quality*/) {}
  virtual void roomParticipantDidUpdatePermissions(Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
                                                   const ParticipantPermissions& /*permissions*/) {}
  virtual void roomParticipantTrackPublicationDidUpdateIsMuted(
      Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
      const std::shared_ptr<TrackPublication>& /*publication*/, bool /*isMuted*/) {}
  virtual void roomParticipantTrackPublicationDidUpdateStreamState(
      Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
      const std::shared_ptr<TrackPublication>& /*publication*/, StreamState /*streamState*/) {}
  virtual void roomParticipantDidUpdateAttributes(Room& /*room*/, const std::shared_ptr<Participant>& /*participant*/,
                                                  const std::map<std::string, std::string>& /*attributes*/) {}
  virtual void roomLocalParticipantDidPublishTrack(Room& /*room*/,
                                                   const std::shared_ptr<LocalParticipant>& /*participant*/,
                                                   const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  virtual void roomLocalParticipantDidUnpublishTrack(Room& /*room*/,
                                                     const std::shared_ptr<LocalParticipant>& /*participant*/,
                                                     const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  // Mirrors of the participants' track events.
  virtual void roomLocalParticipantRemoteDidSubscribeTrack(
      Room& /*room*/, const std::shared_ptr<LocalParticipant>& /*participant*/,
      const std::shared_ptr<LocalTrackPublication>& /*publication*/) {}
  virtual void roomRemoteParticipantDidPublishTrack(Room& /*room*/,
                                                    const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                    const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void roomRemoteParticipantDidUnpublishTrack(Room& /*room*/,
                                                      const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                      const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void roomParticipantDidSubscribeTrack(Room& /*room*/, const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void roomParticipantDidUnsubscribeTrack(Room& /*room*/,
                                                  const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                  const std::shared_ptr<RemoteTrackPublication>& /*publication*/) {}
  virtual void roomParticipantDidFailToSubscribeTrackWithSid(Room& /*room*/,
                                                             const std::shared_ptr<RemoteParticipant>& /*participant*/,
                                                             const TrackSid& /*trackSid*/,
                                                             const ZentrelError& /*error*/) {}
  virtual void roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(
      Room& /*room*/, const std::shared_ptr<RemoteParticipant>& /*participant*/,
      const std::shared_ptr<RemoteTrackPublication>& /*publication*/, bool /*isSubscriptionAllowed*/) {}
};

}  // namespace zentrel
