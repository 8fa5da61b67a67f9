/*
 * Supplies do-nothing implementations of the signalling and transport delegate interfaces, so that
 * a derived class overrides just the events it acts on. The signal handlers are coroutines that
 * finish at once, so whoever awaits one carries straight on. The transport handlers are ordinary
 * functions that return immediately. Neither base holds data of its own, so any state, and the
 * locking it needs, belongs to the derived class.
 */
#pragma once

#include "session/transport.h"
#include "signal/signal_client_delegate.h"

namespace zentrel::test {

/// Every signal client event, ignored: a base for tests, benchmarks and
/// fuzzers that act on a few. The library's own delegates implement each
/// event themselves, so that none can be dropped unseen.
class IgnoredSignalEvents : public SignalClientDelegate {
 public:
  boost::asio::awaitable<void> signalClientDidUpdateConnectionStateOldStateDisconnectError(
      SignalClient&, ConnectionState, ConnectionState, std::optional<ZentrelError>) override {
    // This statement is what makes the function a coroutine. With an empty body it would be an
    // ordinary function that ends without returning its awaitable, which is undefined behaviour.
    co_return;
  }
  // The response is taken by value, so the coroutine frame owns it and an override may still read
  // it after suspending. The client is a reference and has to outlive the coroutine.
  boost::asio::awaitable<void> signalClientDidReceiveConnectResponse(SignalClient&, SignalConnectResponse) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidReceiveAnswer(SignalClient&, SessionDescription) override { co_return; }
  boost::asio::awaitable<void> signalClientDidReceiveOffer(SignalClient&, SessionDescription) override { co_return; }
  boost::asio::awaitable<void> signalClientDidReceiveIceCandidateTarget(SignalClient&, IceCandidate,
                                                                        proto::SignalTarget) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateParticipants(SignalClient&,
                                                                 std::vector<proto::ParticipantInfo>) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateRoom(SignalClient&, proto::Room) override { co_return; }
  boost::asio::awaitable<void> signalClientDidUpdateSpeakers(SignalClient&, std::vector<proto::SpeakerInfo>) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateConnectionQuality(
      SignalClient&, std::vector<proto::ConnectionQualityInfo>) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateRemoteMuteMuted(SignalClient&, std::string, bool) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateTrackStreamStates(SignalClient&,
                                                                      std::vector<proto::StreamStateInfo>) override {
    co_return;
  }
  // The override keyword ties this long parameter list to the interface: a change there stops the
  // build here instead of leaving an unrelated overload that is never called.
  boost::asio::awaitable<void> signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(
      SignalClient&, std::vector<proto::SubscribedCodec>, std::vector<proto::SubscribedQuality>,
      std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateSubscriptionPermission(
      SignalClient&, proto::SubscriptionPermissionUpdate) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateToken(SignalClient&, std::string) override { co_return; }
  boost::asio::awaitable<void> signalClientDidUnpublishLocalTrack(SignalClient&,
                                                                  proto::TrackUnpublishedResponse) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidReceiveLeaveReason(SignalClient&, bool,
                                                                 proto::DisconnectReason) override {
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidSubscribeTrack(SignalClient&, std::string) override { co_return; }
};

/// Every transport event, ignored (see `IgnoredSignalEvents`).
class IgnoredTransportEvents : public TransportDelegate {
 public:
  // The transport arrives as a reference to a shared pointer, so an override that needs it after
  // the call must take a copy.
  void transportDidUpdateState(const std::shared_ptr<Transport>&, rtc::PeerConnectionState) override {}
  // The candidate is only borrowed for the call; an override that queues it must copy it.
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>&, const IceCandidate&) override {}
  void transportDidAddTrackRtpReceiverStreams(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::MediaStreamTrack>,
                                              std::shared_ptr<rtc::RtpReceiver>,
                                              std::vector<std::shared_ptr<rtc::MediaStream>>) override {}
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::DataChannel>) override {}
  // Nothing is negotiated in response, so a test that relies on this event to start an exchange
  // must override it.
  void transportShouldNegotiate(const std::shared_ptr<Transport>&) override {}
  void transportDidRemoveTrack(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::MediaStreamTrack>) override {}
};

}  // namespace zentrel::test
