// The room's data packets: the one send path and the dispatch of every
// received packet.
#include "room/room_impl.h"
#include "support/impl_access.h"
#include "data/rpc_endpoint.h"

#include <zentrel/logging.h>

#include <set>

#include "participant/participant_impl.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

// How long a send waits for the publisher's channels once it is connected.
constexpr double kPublisherChannelOpenTimeout = 7.0;

}  // namespace

awaitable<void> Room::Impl::send(proto::UserPacket packet, proto::DataPacket::Kind kind) {
  proto::DataPacket dataPacket;
  dataPacket.set_kind(kind);
  *dataPacket.mutable_user() = std::move(packet);
  return send(std::move(dataPacket));
}

namespace {
awaitable<void> awaitSend(std::shared_ptr<AsyncCompleter<Void>> done) { co_await done->wait(); }
}  // namespace

awaitable<void> Room::Impl::send(proto::DataPacket packet) {
  auto done = std::make_shared<AsyncCompleter<Void>>("Room.send", std::nullopt);
  send(std::move(packet), [done](std::exception_ptr error) {
    if (error) {
      done->resumeThrowing(error);
    } else {
      done->resume(Void{});
    }
  });
  return awaitSend(std::move(done));
}

void Room::Impl::send(proto::DataPacket packet, std::function<void(std::exception_ptr)> done) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto step = [weak, packet = std::move(packet), done]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) throw ZentrelError(ZentrelErrorType::invalidState, "Room is gone");
    co_await self->handOver(packet, done);
  };
  // The step reports only its own failure; the hand-over reports the rest.
  sendRunner.post(std::move(step), [done](std::exception_ptr error) {
    if (error) done(error);
  });
}

awaitable<void> Room::Impl::handOver(proto::DataPacket packet, std::function<void(std::exception_ptr)> done) {
  const auto state = snapshot();
  if (state->isSubscriberPrimary) {
    // With the subscriber primary the publisher is negotiated on first use.
    auto publisher = requirePublisher();
    const auto pcState = publisher->connectionState();
    if (pcState != rtc::PeerConnectionState::connecting && pcState != rtc::PeerConnectionState::connected) {
      publisherShouldNegotiate();
    }
    // Once connected there is nothing to wait for (each wait is a hop).
    if (pcState != rtc::PeerConnectionState::connected) {
      co_await publisherTransportConnectedCompleter.wait(state->connectOptions.publisherTransportConnectTimeout);
    }
  }
  auto publisher = snapshot()->publisher;
  // The channels open a little after the transport connects, whichever is
  // primary: a send right after connecting waits for them rather than fail.
  if (publisher && !publisherDataChannel->isOpen()) {
    co_await publisherDataChannel->openCompleter.wait(kPublisherChannelOpenTimeout);
  }
  if (!publisher || publisher->connectionState() != rtc::PeerConnectionState::connected) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "publisher is not .connected");
  }
  if (!publisherDataChannel->isOpen()) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "publisher data channel is not .open");
  }
  if (auto identity = localParticipant->identity()) packet.set_participant_identity(identity->stringValue());
  publisherDataChannel->enqueue(packet, std::move(done));
}

// On the pair's receive queue, once per packet.
awaitable<void> Room::Impl::dataChannelDidReceiveSharedDataPacket(DataChannelPair&,
                                                                  std::shared_ptr<const proto::DataPacket> shared) {
  const proto::DataPacket& packet = *shared;
  switch (packet.value_case()) {
    case proto::DataPacket::kUser:
      co_await handleUserPacket(shared);
      break;
    case proto::DataPacket::kSpeaker: {
      // It changes the room: its turn on the room's queue, waiting for room
      // in the inbox like any other input.
      auto apply = [weak = weak_from_this(), shared]() -> awaitable<void> {
        if (auto self = weak.lock()) self->handleSpeakerPacket(shared->speaker());
        co_return;
      };
      co_await inbox_->post(std::move(apply));
      break;
    }
    case proto::DataPacket::kTranscription:
      handleTranscription(packet.transcription());
      break;
    case proto::DataPacket::kRpcRequest:
      if (rpc) rpc->handleIncomingRpcRequest(packet.participant_identity(), packet.rpc_request());
      break;
    case proto::DataPacket::kRpcAck:
      if (rpc) rpc->acceptRpcAck(packet.participant_identity(), packet.rpc_ack().request_id());
      break;
    case proto::DataPacket::kRpcResponse:
      if (rpc) rpc->handleIncomingRpcResponse(packet.participant_identity(), packet.rpc_response());
      break;
    case proto::DataPacket::kStreamHeader:
    case proto::DataPacket::kStreamChunk:
    case proto::DataPacket::kStreamTrailer:
      ZT_LOG_OBJ(LogLevel::debug, "Room", "Data stream packets are not handled yet");
      break;
    default:
      break;
  }
}

awaitable<void> Room::Impl::handleUserPacket(std::shared_ptr<const proto::DataPacket> packet) {
  // The sender is who the server says sent the packet; the identity inside
  // the user packet is the sender's own claim.
  const std::string& senderIdentity =
      packet->participant_identity().empty() ? packet->user().participant_identity() : packet->participant_identity();
  std::shared_ptr<RemoteParticipant> sender;
  {
    const auto state = snapshot();
    if (state->connectionState != ConnectionState::connected) co_return;
    auto it = state->remoteParticipants.find(ParticipantIdentity(senderIdentity));
    if (it != state->remoteParticipants.end()) sender = it->second;
  }
  // Both events share the received packet: the payload is never copied.
  co_await notifyPaced([sender, packet](RoomDelegate& d, Room& room) {
    d.roomParticipantDidReceiveDataForTopic(room, sender, packet->user().payload(), packet->user().topic());
  });
  if (sender) {
    co_await ImplAccess::of(*sender).delegates.notifyPaced([sender, packet](ParticipantDelegate& d) {
      d.participantDidReceiveDataForTopic(sender, packet->user().payload(), packet->user().topic());
    });
  }
}

void Room::Impl::handleSpeakerPacket(const proto::ActiveSpeakerUpdate& update) {
  std::vector<std::shared_ptr<Participant>> active;
  std::set<std::string> seen;
  auto speaking = [](const std::shared_ptr<Participant>& participant, float level, bool isSpeaking) {
    ImplAccess::of(*participant).state.mutate([&](Participant::State& p) {
      p.audioLevel = level;
      p.isSpeaking = isSpeaking;
    });
  };
  const auto localSid = localParticipant->sid();
  for (const auto& info : update.speakers()) {
    seen.insert(info.sid());
    std::shared_ptr<Participant> participant;
    if (localSid && localSid->stringValue() == info.sid()) {
      participant = localParticipant;
    } else {
      participant = state_.remoteParticipantWithSid(info.sid());
    }
    if (!participant) continue;
    speaking(participant, info.level(), true);
    active.push_back(participant);
  }
  if (localSid && !seen.contains(localSid->stringValue())) speaking(localParticipant, 0, false);
  for (const auto& [identity, remote] : state_.remoteParticipants) {
    auto sid = remote->sid();
    if (!sid || !seen.contains(sid->stringValue())) speaking(remote, 0, false);
  }
  state_.activeSpeakers = active;
  publish();
  if (state_.connectionState == ConnectionState::connected) {
    notify([active](RoomDelegate& d, Room& room) { d.roomDidUpdateSpeakingParticipants(room, active); });
  }
}

void Room::Impl::handleTranscription(const proto::Transcription& transcription) {
  const ParticipantIdentity identity(transcription.transcribed_participant_identity());
  std::shared_ptr<Participant> participant;
  {
    const auto state = snapshot();
    if (auto it = state->remoteParticipants.find(identity); it != state->remoteParticipants.end()) {
      participant = it->second;
    }
  }
  if (!participant && localParticipant->identity() == identity) participant = localParticipant;
  if (!participant) {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "[Transcription] Could not find participant: " + identity.stringValue());
    return;
  }
  // Track publications do not exist yet, so no transcription can be matched
  // to one; the lookup stays so the warning is the one users will see.
  const auto publications = participant->trackPublications();
  if (!publications.contains(transcription.track_id())) {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "[Transcription] Could not find publication: " + transcription.track_id());
    return;
  }
  if (transcription.segments().empty()) {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "[Transcription] Received segments are empty");
    return;
  }
}

}  // namespace zentrel
