#pragma once

#include "engine/configuration.h"
#include "engine/data_channel.h"
#include "signal/ice_candidate.h"
#include "engine/media_constraints.h"
#include "engine/media_stream.h"
#include "engine/rtp_forwarding.h"
#include "engine/rtp_transceiver.h"
#include "signal/session_description.h"
#include "engine/stats_report.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zentrel::rtc {

enum class PeerConnectionState { newState = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5 };
/// ".new", ".connecting", ".connected", ".disconnected", ".failed", ".closed".
std::string_view toString(PeerConnectionState state);

enum class SignalingState {
  stable = 0,
  haveLocalOffer = 1,
  haveLocalPrAnswer = 2,
  haveRemoteOffer = 3,
  haveRemotePrAnswer = 4,
  closed = 5,
};
std::string_view toString(SignalingState state);

class PeerConnection;

/// The engine objects of this process that are alive now: a leak check for
/// tests.
struct EngineObjectCounts {
  int connections = 0;      // peer connection objects
  int webrtcBins = 0;       // webrtcbin elements not yet finalized
  int forwardingLines = 0;  // lines fed with forwarded packets

  bool operator==(const EngineObjectCounts&) const = default;
};
EngineObjectCounts liveEngineObjects();

/// Events of a peer connection, delivered on the engine queue in the order
/// they happened. An implementation returns quickly.
class PeerConnectionDelegate {
 public:
  virtual ~PeerConnectionDelegate() = default;
  virtual void peerConnectionDidChangeConnectionState(PeerConnection& pc, PeerConnectionState state) {
    (void)pc;
    (void)state;
  }
  virtual void peerConnectionDidGenerateIceCandidate(PeerConnection& pc, const IceCandidate& candidate) {
    (void)pc;
    (void)candidate;
  }
  virtual void peerConnectionShouldNegotiate(PeerConnection& pc) { (void)pc; }
  virtual void peerConnectionDidAddReceiverStreams(PeerConnection& pc, std::shared_ptr<RtpReceiver> receiver,
                                                   std::vector<std::shared_ptr<MediaStream>> streams) {
    (void)pc;
    (void)receiver;
    (void)streams;
  }
  virtual void peerConnectionDidRemoveReceiver(PeerConnection& pc, std::shared_ptr<RtpReceiver> receiver) {
    (void)pc;
    (void)receiver;
  }
  /// The remote side opened a data channel.
  virtual void peerConnectionDidOpenDataChannel(PeerConnection& pc, std::shared_ptr<DataChannel> channel) {
    (void)pc;
    (void)channel;
  }
};

/// One peer connection.
///
/// Asynchronous operations complete exactly once through their completion,
/// never inline from the call, on an engine thread: the completion returns
/// at once (it posts to the caller's executor). Operations that create
/// engine objects (`dataChannel`, `addTransceiver`) and `close` belong on
/// the engine queue; when called elsewhere they run there and the caller
/// waits (`close` never waits). Reads may be made from any thread.
class PeerConnection {
 public:
  using DescriptionCompletion = std::function<void(std::optional<SessionDescription>, std::exception_ptr)>;
  using Completion = std::function<void(std::exception_ptr)>;
  using StatsCompletion = std::function<void(StatsReport)>;

  virtual ~PeerConnection() = default;

  virtual void offerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) = 0;
  virtual void answerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) = 0;
  virtual void setLocalDescription(const SessionDescription& description, Completion completion) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, Completion completion) = 0;
  /// Fails for a candidate the engine cannot use.
  virtual void addIceCandidate(const IceCandidate& candidate, Completion completion) = 0;
  /// False when the engine refuses the configuration.
  virtual bool setConfiguration(const Configuration& configuration) = 0;

  virtual SignalingState signalingState() const = 0;
  virtual PeerConnectionState connectionState() const = 0;
  virtual std::optional<SessionDescription> localDescription() const = 0;
  virtual std::optional<SessionDescription> remoteDescription() const = 0;

  /// A new data channel, or none when the engine refuses it.
  virtual std::shared_ptr<DataChannel> dataChannel(const std::string& label,
                                                   const DataChannelConfiguration& configuration) = 0;
  /// A new transceiver without a track, or none when the engine refuses it.
  virtual std::shared_ptr<RtpTransceiver> addTransceiver(MediaType mediaType, const RtpTransceiverInit& init) = 0;
  /// A new transceiver sending `track`, or none when the engine refuses it.
  virtual std::shared_ptr<RtpTransceiver> addTransceiverWithTrack(std::shared_ptr<MediaStreamTrack> track,
                                                                  const RtpTransceiverInit& init) = 0;
  /// A send-only m-line fed with pre-encoded packets (`RtpForwardingSender`),
  /// reusing the line of a stopped one of the same codec when there is one;
  /// none when the engine cannot forward. The line's "a=msid" names
  /// `streamId` and `trackId`. Negotiation is the caller's to start.
  virtual std::shared_ptr<RtpForwardingSender> addForwardingSender(const ForwardedCodec& codec,
                                                                   const std::string& streamId,
                                                                   const std::string& trackId) {
    (void)codec;
    (void)streamId;
    (void)trackId;
    return nullptr;
  }
  virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const = 0;
  virtual std::vector<std::shared_ptr<RtpSender>> senders() const = 0;
  /// Stops sending the sender's track; false when there is nothing to remove.
  /// Negotiation is the caller's to start.
  virtual bool removeTrack(std::shared_ptr<RtpSender> sender) = 0;

  /// The whole connection's statistics.
  virtual void statistics(StatsCompletion completion) = 0;
  /// The statistics of one sender's or receiver's streams (one record per
  /// simulcast layer) and of what they refer to (codec, transport, candidate
  /// pair, candidates). Throws `ZentrelError(webRTC)` for a sender or
  /// receiver of another connection.
  virtual void statisticsForSender(std::shared_ptr<RtpSender> sender, StatsCompletion completion) = 0;
  virtual void statisticsForReceiver(std::shared_ptr<RtpReceiver> receiver, StatsCompletion completion) = 0;

  /// Closes the connection; pending operations fail. Returns at once from any
  /// thread; on the engine queue the teardown has finished when it returns.
  virtual void close() = 0;

  virtual void setDelegate(std::weak_ptr<PeerConnectionDelegate> delegate) = 0;
};

}  // namespace zentrel::rtc
