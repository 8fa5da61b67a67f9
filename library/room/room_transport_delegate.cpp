// What the room does with its transports' events.
#include "room/room_impl.h"

#include <zentrel/logging.h>

#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

void Room::Impl::transportDidUpdateState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) {
  enqueue([transport, state](Impl& self) { self.handleTransportState(transport, state); });
}

void Room::Impl::handleTransportState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) {
  if (transport != state_.publisher && transport != state_.subscriber) return;  // closed already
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

// Touches none of the room's fields: straight to the candidates' own queue,
// which keeps them in the order they were made.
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
  enqueue([transport, dataChannel = std::move(dataChannel)](Impl& self) {
    self.handleOpenedDataChannel(transport, dataChannel);
  });
}

void Room::Impl::handleOpenedDataChannel(const std::shared_ptr<Transport>& transport,
                                         std::shared_ptr<rtc::DataChannel> dataChannel) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "Server opened data channel " + dataChannel->label() + "(" +
                 std::string(rtc::toString(dataChannel->readyState())) + ")");
  if (!state_.isSubscriberPrimary || transport != state_.subscriber) return;
  if (dataChannel->label() == DataChannelPair::reliableLabel) {
    subscriberDataChannel->setReliable(std::move(dataChannel));
  } else if (dataChannel->label() == DataChannelPair::lossyLabel) {
    subscriberDataChannel->setLossy(std::move(dataChannel));
  } else {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "Unknown data channel label " + dataChannel->label());
  }
}

}  // namespace zentrel
