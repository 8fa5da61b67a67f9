#pragma once

#include "engine/peer_connection.h"
#include "engine/peer_connection_factory.h"
#include "signal/ice_candidate.h"
#include "signal/session_description.h"
#include "support/debounce.h"
#include "support/executors.h"
#include "support/multicast_delegate.h"
#include "support/queue_actor.h"
#include "zentrel_rtc.pb.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

class Transport;

/// Events of a transport. Delivered through the transport's delegate set
/// ("TransportDelegate"), never on the caller's thread. Every event must be
/// implemented: one a delegate ignores is ignored explicitly.
class TransportDelegate {
 public:
  virtual ~TransportDelegate() = default;
  virtual void transportDidUpdateState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) = 0;
  virtual void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                                const IceCandidate& candidate) = 0;
  virtual void transportDidAddTrackRtpReceiverStreams(const std::shared_ptr<Transport>& transport,
                                                      std::shared_ptr<rtc::MediaStreamTrack> track,
                                                      std::shared_ptr<rtc::RtpReceiver> rtpReceiver,
                                                      std::vector<std::shared_ptr<rtc::MediaStream>> streams) = 0;
  virtual void transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                           std::shared_ptr<rtc::DataChannel> dataChannel) = 0;
  virtual void transportShouldNegotiate(const std::shared_ptr<Transport>& transport) = 0;
  virtual void transportDidRemoveTrack(const std::shared_ptr<Transport>& transport,
                                       std::shared_ptr<rtc::MediaStreamTrack> track) = 0;
};

/// One peer connection with what the room needs on top: a fixed role,
/// debounced offers with glare handling, ICE restart (as far as the engine
/// allows), remote candidates held until they can be applied, and events.
///
/// Every operation runs on the transport's own serial executor; an operation
/// lets others in at each of its awaits, like an actor. Engine errors of
/// descriptions, offers and answers reach the caller unchanged.
class Transport : public rtc::PeerConnectionDelegate, public std::enable_shared_from_this<Transport> {
 public:
  /// Makes the offer known to the server; may fail.
  using OnOffer = std::function<boost::asio::awaitable<void>(SessionDescription offer)>;

  /// Builds the peer connection on the engine queue. Throws
  /// `ZentrelError(webRTC, "Failed to create PeerConnection")` when the
  /// engine makes none. `factory` defaults to the process-wide one.
  /// How long negotiation requests are gathered before one offer is made
  /// (20 ms); a setting for tests, read when a transport is made.
  static double negotiationDebounceSeconds();
  static void setNegotiationDebounceSeconds(double seconds);

  static boost::asio::awaitable<std::shared_ptr<Transport>> create(rtc::Configuration configuration,
                                                                   proto::SignalTarget target, bool primary,
                                                                   std::shared_ptr<TransportDelegate> delegate,
                                                                   rtc::PeerConnectionFactory* factory = nullptr);
  ~Transport() override;

  const proto::SignalTarget target;
  const bool isPrimary;

  MulticastDelegate<TransportDelegate>& delegates() { return delegates_; }
  /// Set by the room for the publisher.
  void setOnOffer(OnOffer onOffer);

  /// An offer within 0.02 s replaces this one; returns at once.
  void scheduleNegotiation();
  /// Makes an offer and hands it to the offer callback, unless one is
  /// outstanding: then it is made once the answer has been applied.
  boost::asio::awaitable<void> createAndSendOffer(bool iceRestart = false);

  boost::asio::awaitable<void> setRemoteDescription(SessionDescription description);
  boost::asio::awaitable<void> setLocalDescription(SessionDescription description);
  /// Throws "No session description and no error were provided." when the
  /// engine answers with neither.
  boost::asio::awaitable<SessionDescription> createAnswer(rtc::MediaConstraints constraints = {});
  boost::asio::awaitable<SessionDescription> createOffer(rtc::MediaConstraints constraints = {});
  /// Applies the candidate, or holds it until the next remote description.
  /// A candidate the engine rejects is logged and dropped, never thrown.
  boost::asio::awaitable<void> addIceCandidate(IceCandidate candidate);
  /// Throws `ZentrelError(webRTC, "Failed to set configuration")` on refusal.
  boost::asio::awaitable<void> setConfiguration(rtc::Configuration configuration);

  rtc::PeerConnectionState connectionState() const { return pc_->connectionState(); }
  rtc::SignalingState signalingState() const { return pc_->signalingState(); }
  std::optional<SessionDescription> localDescription() const;
  std::optional<SessionDescription> remoteDescription() const;

  boost::asio::awaitable<rtc::StatsReport> statistics(std::shared_ptr<rtc::RtpSender> sender);
  boost::asio::awaitable<rtc::StatsReport> statistics(std::shared_ptr<rtc::RtpReceiver> receiver);

  /// The engine connection, for creating data channels and transceivers.
  const std::shared_ptr<rtc::PeerConnection>& peerConnection() const { return pc_; }
  /// A data channel made on the engine queue; throws `webRTC` when refused.
  boost::asio::awaitable<std::shared_ptr<rtc::DataChannel>> dataChannel(std::string label,
                                                                       rtc::DataChannelConfiguration configuration);

  /// Cancels a pending negotiation, stops listening to the connection,
  /// removes every sender's track and closes the connection. Safe from any
  /// coroutine; the connection is closed when it returns. Not reusable.
  boost::asio::awaitable<void> close();

  // Engine events (engine queue): forwarded to the delegates.
  void peerConnectionDidChangeConnectionState(rtc::PeerConnection& pc, rtc::PeerConnectionState state) override;
  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection& pc, const IceCandidate& candidate) override;
  void peerConnectionShouldNegotiate(rtc::PeerConnection& pc) override;
  void peerConnectionDidAddReceiverStreams(rtc::PeerConnection& pc, std::shared_ptr<rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<rtc::MediaStream>> streams) override;
  void peerConnectionDidRemoveReceiver(rtc::PeerConnection& pc, std::shared_ptr<rtc::RtpReceiver> receiver) override;
  void peerConnectionDidOpenDataChannel(rtc::PeerConnection& pc, std::shared_ptr<rtc::DataChannel> channel) override;

  /// "PUBLISHER" or "SUBSCRIBER", as in log lines.
  std::string targetName() const;

 private:
  Transport(proto::SignalTarget target, bool primary);

  // Runs `body` on the transport's executor and returns its result.
  template <class T>
  boost::asio::awaitable<T> onExecutor(boost::asio::awaitable<T> body);

  boost::asio::awaitable<void> offerStep(bool iceRestart);
  boost::asio::awaitable<void> applyRemoteDescription(SessionDescription description);
  boost::asio::awaitable<void> engineSetRemote(SessionDescription description);
  boost::asio::awaitable<void> engineSetLocal(SessionDescription description);
  boost::asio::awaitable<SessionDescription> engineCreate(bool offer, rtc::MediaConstraints constraints);
  std::shared_ptr<QueueActor<IceCandidate>> iceCandidatesQueue();

  const Executor executor_;
  MulticastDelegate<TransportDelegate> delegates_{"TransportDelegate"};
  Debounce debounce_{negotiationDebounceSeconds()};
  std::shared_ptr<rtc::PeerConnection> pc_;

  // Touched on `executor_` only.
  bool reNegotiate_ = false;
  bool isRestartingIce_ = false;
  bool offerInProgress_ = false;
  bool closed_ = false;

  mutable std::mutex mutex_;  // the fields below are set and read from any thread
  OnOffer onOffer_;
  std::shared_ptr<QueueActor<IceCandidate>> iceCandidatesQueue_;
};

}  // namespace zentrel
