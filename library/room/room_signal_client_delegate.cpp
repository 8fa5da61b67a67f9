// What the room does with the signal client's events.
#include "room/room_impl.h"

#include <zentrel/logging.h>

#include "support/disconnect_reason.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

ParticipantRecord recordOf(const proto::ParticipantInfo& info) {
  return {info.sid(), info.identity(), info.name(), info.metadata()};
}

}  // namespace

awaitable<void> Room::Impl::signalClientDidUpdateConnectionStateOldStateDisconnectError(
    SignalClient& client, ConnectionState newState, ConnectionState oldState,
    std::optional<ZentrelError> disconnectError) {
  // Without reconnection a lost signal connection ends the session. Only a
  // session that is still gone counts: a late report of an earlier session
  // must not end a newer one.
  if (newState == ConnectionState::disconnected && oldState != ConnectionState::disconnected &&
      client.connectionState() == ConnectionState::disconnected) {
    endSession(disconnectError.value_or(ZentrelError(ZentrelErrorType::network, "Signal connection closed")));
  }
  co_return;
}

awaitable<void> Room::Impl::signalClientDidReceiveConnectResponse(SignalClient&, SignalConnectResponse response) {
  const auto* join = std::get_if<proto::JoinResponse>(&response);
  if (!join) co_return;
  const auto& room = join->room();
  state.mutate([&](State& s) {
    s.sid = room.sid();
    s.name = room.name();
    s.metadata = room.metadata();
    s.isRecording = room.active_recording();
    s.maxParticipants = static_cast<int>(room.max_participants());
    s.numParticipants = static_cast<int>(room.num_participants());
    s.numPublishers = static_cast<int>(room.num_publishers());
    if (room.creation_time() != 0) s.creationTime = room.creation_time();
    if (join->has_server_info()) s.serverInfo = join->server_info();
    s.localParticipant = recordOf(join->participant());
    for (const auto& other : join->other_participants()) {
      s.remoteParticipants[other.identity()] = recordOf(other);
    }
  });
  co_return;
}

awaitable<void> Room::Impl::signalClientDidReceiveOffer(SignalClient&, SessionDescription offer) {
  auto subscriber = state.get(&State::subscriber);
  if (!subscriber) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Received offer without a subscriber");
    co_return;
  }
  try {
    co_await subscriber->setRemoteDescription(std::move(offer));
    SessionDescription answer = co_await subscriber->createAnswer();
    co_await subscriber->setLocalDescription(answer);
    co_await signalClient->sendAnswer(std::move(answer));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Failed to answer the offer: ") + e.what());
  }
}

awaitable<void> Room::Impl::signalClientDidReceiveAnswer(SignalClient&, SessionDescription answer) {
  auto publisher = state.get(&State::publisher);
  if (!publisher) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Received answer without a publisher");
    co_return;
  }
  try {
    co_await publisher->setRemoteDescription(std::move(answer));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Failed to set the answer: ") + e.what());
  }
}

awaitable<void> Room::Impl::signalClientDidReceiveIceCandidateTarget(SignalClient&, IceCandidate candidate,
                                                                     proto::SignalTarget target) {
  auto transport = target == proto::SUBSCRIBER ? state.get(&State::subscriber) : state.get(&State::publisher);
  if (!transport) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Received a candidate for a missing transport");
    co_return;
  }
  co_await transport->addIceCandidate(std::move(candidate));
}

awaitable<void> Room::Impl::signalClientDidReceiveLeaveReason(SignalClient&, bool, proto::DisconnectReason reason) {
  // No reconnection yet: any leave from the server ends the session.
  auto body = [](std::shared_ptr<Impl> self, ZentrelError error) -> awaitable<void> {
    if (self->state.get(&State::connectionState) == ConnectionState::disconnected) co_return;
    co_await self->cleanUp(std::move(error));
  };
  spawnTask(body(shared_from_this(), errorFromDisconnectReason(reason)));
  co_return;
}

}  // namespace zentrel
