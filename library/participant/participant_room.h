#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/data_publish_options.h>
#include <zentrel/participant_track_permission.h>
#include <zentrel/room_delegate.h>
#include <zentrel/room_options.h>
#include <zentrel/video_publish_options.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zentrel_rtc.pb.h"

namespace zentrel {

class RpcEndpoint;
class Transport;

/// What a participant needs of its room, and nothing more: the room
/// implements it, and participants never see the room's own state.
class ParticipantRoom {
 public:
  virtual ~ParticipantRoom() = default;

  /// The options a `publishData` without its own uses.
  virtual DataPublishOptions defaultDataPublishOptions() const = 0;
  /// Sends a data packet on the room's send queue (queued at the call).
  virtual boost::asio::awaitable<void> send(proto::DataPacket packet) = 0;
  virtual void send(proto::DataPacket packet, std::function<void(std::exception_ptr)> done) = 0;
  /// Asks the server to change the local participant; fails when it refuses.
  virtual boost::asio::awaitable<void> updateLocalParticipant(
      std::optional<std::string> name, std::optional<std::string> metadata,
      std::optional<std::map<std::string, std::string>> attributes) = 0;
  virtual std::shared_ptr<RpcEndpoint> rpcEndpoint() const = 0;
  /// The options a video publication without its own uses.
  virtual VideoPublishOptions defaultVideoPublishOptions() const = 0;
  /// The room's options as they are now.
  virtual RoomOptions roomOptions() const = 0;
  virtual ConnectionState connectionState() const = 0;
  /// The publisher connection, if there is one now.
  virtual std::shared_ptr<Transport> publisher() const = 0;
  /// The publisher connection; throws `invalidState` "Publisher is nil"
  /// (logged) when there is none.
  virtual std::shared_ptr<Transport> requirePublisher() const = 0;
  /// Asks the publisher for a new offer; from any thread.
  virtual void publisherShouldNegotiate() = 0;
  /// Sends an add-track request and returns the server's record of the
  /// published track.
  virtual boost::asio::awaitable<proto::TrackInfo> sendAddTrack(proto::AddTrackRequest request) = 0;
  virtual boost::asio::awaitable<void> sendSubscriptionPermission(
      bool allParticipants, std::vector<ParticipantTrackPermission> permissions) = 0;
  /// Requests about the local participant's published tracks, through the
  /// room's signal client; each fails as that client's send does.
  virtual boost::asio::awaitable<void> sendMuteTrack(std::string trackSid, bool muted) = 0;
  virtual boost::asio::awaitable<void> sendUpdateLocalAudioTrack(std::string trackSid,
                                                                 std::vector<proto::AudioTrackFeature> features) = 0;
  virtual boost::asio::awaitable<void> sendUpdateVideoLayers(std::string trackSid,
                                                             std::vector<proto::VideoLayer> layers) = 0;
  /// Requests about received tracks.
  virtual boost::asio::awaitable<void> sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                              bool subscribe) = 0;
  virtual boost::asio::awaitable<void> sendUpdateTrackSettings(std::string trackSid, bool isEnabled,
                                                               std::int32_t width, std::int32_t height,
                                                               proto::VideoQuality quality,
                                                               std::uint32_t preferredFPS) = 0;
  /// The subscriber connection, if there is one now.
  virtual std::shared_ptr<Transport> subscriber() const = 0;
  /// Emits a room event with the public room, when it still exists.
  virtual void notify(std::function<void(RoomDelegate&, Room&)> event) = 0;
};

}  // namespace zentrel
