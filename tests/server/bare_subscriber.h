#pragma once

#include "common/test_support.h"
#include "engine/configuration.h"
#include "engine/peer_connection.h"
#include "engine/rtp_receiver.h"
#include "engine/rtp_transceiver.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "signal/signal_client_delegate.h"
#include "support/task.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zentrel::test {

/// A subscriber connection as the room would make it, without the room: the
/// signal client, the subscriber transport (depayloading what arrives and
/// decoding nothing) and the glue that answers the server's offers. For
/// counting what a server forwards without paying for decoders.
class BareSubscriber : public SignalClientDelegate, public TransportDelegate {
 public:
  static std::shared_ptr<BareSubscriber> connect(const std::string& url, const std::string& token) {
    auto self = std::make_shared<BareSubscriber>();
    rtc::Configuration configuration;
    configuration.decodeReceivedMedia = false;
    self->transport_ = runBlocking(Transport::create(configuration, proto::SUBSCRIBER, true, self));
    self->client_->setDelegate(self);
    runBlocking(self->client_->connect(url, token));
    runBlocking(self->client_->resumeQueues());
    return self;
  }

  void close() {
    runBlocking(transport_->close());
    client_->cleanUp();
  }

  /// Frames depayloaded so far over every stream. A connection that does not
  /// decode announces no tracks; its transceivers' receivers count what
  /// arrives.
  std::uint64_t frames() const {
    std::uint64_t sum = 0;
    for (const auto& transceiver : transport_->peerConnection()->transceivers()) {
      for (const auto& layer : transceiver->receiver()->layers()) sum += layer.framesReceived;
    }
    return sum;
  }

  /// What each receiver got: for a report when frames do not come.
  std::string describeReceivers() const {
    std::string text;
    for (const auto& transceiver : transport_->peerConnection()->transceivers()) {
      text += " [" + transceiver->mid().value_or("-") + ":";
      for (const auto& layer : transceiver->receiver()->layers()) {
        text += " ssrc " + std::to_string(layer.ssrc) + " mid " + layer.mid + " packets " +
                std::to_string(layer.packetsReceived) + " frames " + std::to_string(layer.framesReceived);
      }
      text += "]";
    }
    return text;
  }

  boost::asio::awaitable<void> signalClientDidReceiveOffer(SignalClient&, SessionDescription offer) override {
    co_await transport_->setRemoteDescription(std::move(offer));
    SessionDescription answer = co_await transport_->createAnswer();
    co_await transport_->setLocalDescription(answer);
    co_await client_->sendAnswer(std::move(answer));
  }
  boost::asio::awaitable<void> signalClientDidReceiveIceCandidateTarget(SignalClient&, IceCandidate candidate,
                                                                        proto::SignalTarget target) override {
    if (target == proto::SUBSCRIBER) co_await transport_->addIceCandidate(std::move(candidate));
  }
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>&, const IceCandidate& candidate) override {
    spawnTask(client_->sendCandidate(candidate, proto::SUBSCRIBER));
  }

 private:
  std::shared_ptr<SignalClient> client_ = SignalClient::create();
  std::shared_ptr<Transport> transport_;
};

}  // namespace zentrel::test
