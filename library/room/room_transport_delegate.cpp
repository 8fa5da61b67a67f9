// What the room does with its transports' events.
#include "room/room_impl.h"

#include <zentrel/logging.h>
#include <zentrel/remote_participant.h>

#include "engine/media_stream.h"
#include "engine/media_stream_track.h"
#include "participant/participant_impl.h"
#include "support/retry.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

// Only hands the event on. The arguments are captured by value, and the room's fields are first
// touched in handleTransportState, on the room's queue.
void Room::Impl::transportDidUpdateState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) {
  enqueue([transport, state](Impl& self) { self.handleTransportState(transport, state); });
}

// Turns a transport's state into results for the waits of a connect. Connected completes them and
// a failed primary transport breaks them off; other states change nothing.
void Room::Impl::handleTransportState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) {
  if (transport != state_.publisher && transport != state_.subscriber) return;  // closed already
  if (state == rtc::PeerConnectionState::connected) {
    // Two separate checks, because one transport can be both the primary and the publisher; it
    // then completes both waits.
    if (transport->isPrimary) primaryTransportConnectedCompleter.resume(Void{});
    if (transport->target == proto::PUBLISHER) publisherTransportConnectedCompleter.resume(Void{});
    return;
  }
  // Failure counts only for the primary transport. The other one failing leaves the session as it
  // is.
  if (state == rtc::PeerConnectionState::failed && transport->isPrimary) {
    ZentrelError error(ZentrelErrorType::webRTC, "Primary transport failed");
    // While connecting the wait fails; once connected the session ends,
    // as there is no reconnection yet.
    primaryTransportConnectedCompleter.resumeThrowing(error);
    // Follows the completer, so a connect waiting on the transport is given the transport's own
    // error before the session is ended with it.
    endSession(error);
  }
}

// Touches none of the room's fields: straight to the candidates' own queue,
// which keeps them in the order they were made.
void Room::Impl::transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                                  const IceCandidate& candidate) {
  // The parameters are copied into the coroutine's frame. Among them is a shared reference to the
  // room, so the room and its signal client last until the candidate is sent.
  auto body = [](std::shared_ptr<Impl> self, IceCandidate candidate, proto::SignalTarget target) -> awaitable<void> {
    try {
      co_await self->signalClient->sendCandidate(std::move(candidate), target);
    } catch (const std::exception& e) {
      // Caught for each candidate, so one that fails does not take along those queued behind it.
      ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("Failed to send candidate: ") + e.what());
    }
  };
  spawnTaskOn(candidateQueue_.executor, body(shared_from_this(), candidate, transport->target));
}

void Room::Impl::transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                             std::shared_ptr<rtc::DataChannel> dataChannel) {
  // The captured channel pointer keeps the channel alive until the room's queue gets to it.
  enqueue([transport, dataChannel = std::move(dataChannel)](Impl& self) {
    self.handleOpenedDataChannel(transport, dataChannel);
  });
}

// Gives a channel opened by the server its slot in the subscriber's pair, chosen by label.
void Room::Impl::handleOpenedDataChannel(const std::shared_ptr<Transport>& transport,
                                         std::shared_ptr<rtc::DataChannel> dataChannel) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "Server opened data channel " + dataChannel->label() + "(" +
                 std::string(rtc::toString(dataChannel->readyState())) + ")");
  // Such channels are used only when the subscriber is the primary transport and the channel came
  // from the current subscriber; others are just logged.
  if (!state_.isSubscriberPrimary || transport != state_.subscriber) return;
  if (dataChannel->label() == DataChannelPair::reliableLabel) {
    subscriberDataChannel->setReliable(std::move(dataChannel));
  } else if (dataChannel->label() == DataChannelPair::lossyLabel) {
    subscriberDataChannel->setLossy(std::move(dataChannel));
  } else {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "Unknown data channel label " + dataChannel->label());
  }
}

namespace {

// A received stream is named "<participant sid>|<track sid>"; without a
// track sid the engine track's own id stands in.
std::pair<std::string, std::string> originOf(const std::string& streamId, const std::string& trackId) {
  // Splits at the bars and skips empty pieces. "PA_1|TR_9" gives PA_1 and TR_9. "PA_1|cam" gives
  // PA_1 and the engine's track id, as the second piece lacks the track prefix.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The start may equal the size, after a bar at the very end or for an empty id. The piece is
  // then empty and not added, and the missing next bar ends the loop.
  while (start <= streamId.size()) {
    const auto bar = streamId.find('|', start);
    const auto end = bar == std::string::npos ? streamId.size() : bar;
    if (end > start) pieces.push_back(streamId.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // With fewer than two pieces the whole stream id is taken as the participant's sid.
  if (pieces.size() < 2) return {streamId, trackId};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return {pieces[0], pieces[1].rfind("TR_", 0) == 0 ? pieces[1] : trackId};
}

}  // namespace

// Checks what needs no room state, then parks the track until the room is connected.
void Room::Impl::transportDidAddTrackRtpReceiverStreams(const std::shared_ptr<Transport>& transport,
                                                        std::shared_ptr<rtc::MediaStreamTrack> track,
                                                        std::shared_ptr<rtc::RtpReceiver> rtpReceiver,
                                                        std::vector<std::shared_ptr<rtc::MediaStream>> streams) {
  if (streams.empty()) {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "Received onTrack with no streams!");
    return;
  }
  if (transport->target != proto::SUBSCRIBER) return;
  // Only the first stream names the origin; further streams are not looked at.
  std::string streamId = streams.front()->streamId();
  // A track that arrives while connecting waits for the connection, and is
  // dropped if the room disconnects first.
  execute([](const State& s) { return s.connectionState == ConnectionState::connected; },
          [](const State& s) { return s.connectionState == ConnectionState::disconnected; },
          [weak = weak_from_this(), track = std::move(track), rtpReceiver = std::move(rtpReceiver),
           streamId = std::move(streamId)] {
            // The waiting block holds the room weakly, so a parked track does not keep it alive.
            // It goes back through the queue because handleAddedTrack reads the room's
            // participants.
            auto self = weak.lock();
            if (self) self->enqueue([track, rtpReceiver, streamId](Impl& room) {
              room.handleAddedTrack(track, rtpReceiver, streamId);
            });
          });
}

// Finds the participant the track belongs to and adds the track in a task of its own, so that
// retries do not hold up the room's queue.
void Room::Impl::handleAddedTrack(std::shared_ptr<rtc::MediaStreamTrack> track,
                                  std::shared_ptr<rtc::RtpReceiver> receiver, std::string streamId) {
  auto [participantSid, trackSid] = originOf(streamId, track->trackId());
  auto participant = state_.remoteParticipantWithSid(participantSid);
  if (!participant) {
    // Lists the participants the room does know, with their sids, to show in the log what the
    // stream's name was compared with.
    std::string known;
    for (const auto& [identity, remote] : state_.remoteParticipants) {
      auto sid = remote->sid();
      known += (known.empty() ? "" : ", ") + identity.stringValue() + ": " + (sid ? sid->stringValue() : "nil");
    }
    ZT_LOG_OBJ(LogLevel::warning, "Room",
               "RemoteParticipant not found for sid: " + participantSid + ", remoteParticipants: [" + known + "]");
    return;
  }
  auto body = [](std::shared_ptr<RemoteParticipant> participant, std::shared_ptr<rtc::MediaStreamTrack> track,
                 std::shared_ptr<rtc::RtpReceiver> receiver, std::string trackSid) -> awaitable<void> {
    try {
      // The delay is the same whatever the attempt. The block may run more than once, so it passes
      // its arguments on without moving them; capturing by reference works because retry is
      // awaited within this frame.
      co_await retry(
          3, [](int) { return 0.2; },
          [&]() -> awaitable<void> { co_await addSubscribedMediaTrack(participant, track, receiver, trackSid); });
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "Room", std::string("addSubscribedMediaTrack failed, error: ") + e.what());
    }
  };
  spawnTask(body(std::move(participant), std::move(track), std::move(receiver), std::move(trackSid)));
}

}  // namespace zentrel
