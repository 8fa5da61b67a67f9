// What the room does with its transports' events.
#include "room/room_impl.h"

#include <zentrel/logging.h>

#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

void Room::Impl::transportDidUpdateState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) {
  const auto current = this->state.read([](const State& s) { return std::make_pair(s.publisher, s.subscriber); });
  if (transport != current.first && transport != current.second) return;  // closed already
  if (state == rtc::PeerConnectionState::connected) {
    if (transport->isPrimary) primaryTransportConnectedCompleter.resume(Void{});
    if (transport->target == proto::PUBLISHER) publisherTransportConnectedCompleter.resume(Void{});
    return;
  }
  if (state == rtc::PeerConnectionState::failed && transport->isPrimary) {
    ZentrelError error(ZentrelErrorType::webRTC, "Primary transport failed");
    // While connecting the wait fails; once connected the session ends,
    // as there is no reconnection yet.
    primaryTransportConnectedCompleter.resumeThrowing(error);
    endSession(error);
  }
}

void Room::Impl::transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                                  const IceCandidate& candidate) {
  auto body = [](std::shared_ptr<Impl> self, IceCandidate candidate, proto::SignalTarget target) -> awaitable<void> {
    try {
      co_await self->signalClient->sendCandidate(std::move(candidate), target);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("Failed to send candidate: ") + e.what());
    }
  };
  spawnTaskOn(candidateQueue_.executor, body(shared_from_this(), candidate, transport->target));
}

void Room::Impl::transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                             std::shared_ptr<rtc::DataChannel> dataChannel) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "Server opened data channel " + dataChannel->label() + "(" +
                 std::string(rtc::toString(dataChannel->readyState())) + ")");
  const auto [isSubscriberPrimary, subscriber] =
      state.read([](const State& s) { return std::make_pair(s.isSubscriberPrimary, s.subscriber); });
  if (!isSubscriberPrimary || transport != subscriber) return;
  if (dataChannel->label() == DataChannelPair::reliableLabel) {
    subscriberDataChannel->setReliable(std::move(dataChannel));
  } else if (dataChannel->label() == DataChannelPair::lossyLabel) {
    subscriberDataChannel->setLossy(std::move(dataChannel));
  } else {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "Unknown data channel label " + dataChannel->label());
  }
}

}  // namespace zentrel
