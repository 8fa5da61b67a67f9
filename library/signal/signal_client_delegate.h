#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/errors.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "signal/ice_candidate.h"
#include "signal/session_description.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel {

class SignalClient;

/// The server's first answer on a new signal connection: a join response for
/// a fresh session, a reconnect response for a resumed one.
using SignalConnectResponse = std::variant<proto::JoinResponse, proto::ReconnectResponse>;

/// What the signal client tells its owner (the room). Calls arrive one at a
/// time, in the order they were raised, each after the previous one has
/// finished; never on the thread that raised them. Every method must be
/// implemented, so that no server message can be dropped unseen: one the
/// owner does not act on yet is handled by logging it as such.
class SignalClientDelegate {
 public:
  virtual ~SignalClientDelegate() = default;

  virtual boost::asio::awaitable<void> signalClientDidUpdateConnectionStateOldStateDisconnectError(
      SignalClient& /*client*/, ConnectionState /*state*/, ConnectionState /*oldState*/,
      std::optional<ZentrelError> /*disconnectError*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidReceiveConnectResponse(SignalClient& /*client*/,
                                                                             SignalConnectResponse /*response*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidReceiveAnswer(SignalClient& /*client*/,
                                                                    SessionDescription /*answer*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidReceiveOffer(SignalClient& /*client*/,
                                                                   SessionDescription /*offer*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidReceiveIceCandidateTarget(SignalClient& /*client*/,
                                                                                IceCandidate /*candidate*/,
                                                                                proto::SignalTarget /*target*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateParticipants(
      SignalClient& /*client*/, std::vector<proto::ParticipantInfo> /*participants*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateRoom(SignalClient& /*client*/, proto::Room /*room*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateSpeakers(SignalClient& /*client*/,
                                                                     std::vector<proto::SpeakerInfo> /*speakers*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateConnectionQuality(
      SignalClient& /*client*/, std::vector<proto::ConnectionQualityInfo> /*updates*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateRemoteMuteMuted(SignalClient& /*client*/,
                                                                            std::string /*trackSid*/, bool /*muted*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateTrackStreamStates(
      SignalClient& /*client*/, std::vector<proto::StreamStateInfo> /*states*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(
      SignalClient& /*client*/, std::vector<proto::SubscribedCodec> /*codecs*/,
      std::vector<proto::SubscribedQuality> /*qualities*/, std::string /*trackSid*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateSubscriptionPermission(
      SignalClient& /*client*/, proto::SubscriptionPermissionUpdate /*update*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUpdateToken(SignalClient& /*client*/, std::string /*token*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidUnpublishLocalTrack(
      SignalClient& /*client*/, proto::TrackUnpublishedResponse /*response*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidReceiveLeaveReason(SignalClient& /*client*/,
                                                                         bool /*canReconnect*/,
                                                                         proto::DisconnectReason /*reason*/) = 0;
  virtual boost::asio::awaitable<void> signalClientDidSubscribeTrack(SignalClient& /*client*/,
                                                                     std::string /*trackSid*/) = 0;
};

}  // namespace zentrel
