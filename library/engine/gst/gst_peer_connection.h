#pragma once

#include "engine/gst/gst_data_channel.h"
#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_sdp.h"
#include "engine/gst/gst_stats.h"
#include "engine/gst/gst_rtp_forwarder.h"
#include "engine/gst/gst_rtp_transceiver.h"
#include "engine/peer_connection.h"

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

/// A peer connection on webrtcbin: one pipeline holding one webrtcbin.
///
/// webrtcbin runs every operation and signal on a thread of its own. Its
/// signal handlers here only copy what they need and post to the engine
/// queue, where events reach the delegate in order; they never wait. The
/// pipeline is stopped only from the engine queue, never from a webrtcbin
/// thread (stopping waits for that thread).
class GstPeerConnection : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  /// Builds and starts the pipeline. Runs on the engine queue. None when
  /// webrtcbin cannot start.
  static std::shared_ptr<GstPeerConnection> create(const Configuration& configuration,
                                                   const std::vector<std::string>& allowedLocalAddresses,
                                                   std::weak_ptr<PeerConnectionDelegate> delegate);
  ~GstPeerConnection() override;

  void offerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) override;
  void answerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) override;
  void setLocalDescription(const SessionDescription& description, Completion completion) override;
  void setRemoteDescription(const SessionDescription& description, Completion completion) override;
  void addIceCandidate(const IceCandidate& candidate, Completion completion) override;
  bool setConfiguration(const Configuration& configuration) override;

  SignalingState signalingState() const override;
  PeerConnectionState connectionState() const override;
  std::optional<SessionDescription> localDescription() const override;
  std::optional<SessionDescription> remoteDescription() const override;

  std::shared_ptr<DataChannel> dataChannel(const std::string& label,
                                           const DataChannelConfiguration& configuration) override;
  std::shared_ptr<RtpTransceiver> addTransceiver(MediaType mediaType, const RtpTransceiverInit& init) override;
  std::shared_ptr<RtpTransceiver> addTransceiverWithTrack(std::shared_ptr<MediaStreamTrack> track,
                                                          const RtpTransceiverInit& init) override;
  std::shared_ptr<RtpForwardingSender> addForwardingSender(const ForwardedCodec& codec, const std::string& streamId,
                                                           const std::string& trackId) override;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override;
  std::vector<std::shared_ptr<RtpSender>> senders() const override;
  bool removeTrack(std::shared_ptr<RtpSender> sender) override;

  void statistics(StatsCompletion completion) override;
  void statisticsForSender(std::shared_ptr<RtpSender> sender, StatsCompletion completion) override;
  void statisticsForReceiver(std::shared_ptr<RtpReceiver> receiver, StatsCompletion completion) override;

  /// What the engine knows of the streams of one of this connection's
  /// senders or receivers right now; none when it is not one of them.
  // The transceiver holding this sender or receiver, if any.
  std::shared_ptr<GstRtpTransceiver> ownerOf(const RtpSender* sender, const RtpReceiver* receiver) const;
  std::optional<StreamView> senderView(const std::shared_ptr<RtpSender>& sender) const;
  std::optional<StreamView> receiverView(const std::shared_ptr<RtpReceiver>& receiver) const;
  /// Asks webrtcbin for the statistics of the whole connection and hands
  /// its reply (none when closed or interrupted), with `view()` read when
  /// the reply arrives so that both describe the same moment, to `onReply`
  /// on webrtcbin's thread. `statisticsForSender` and the fixture capture
  /// tool both use it.
  using StreamStatsReply = std::function<void(const GstStructure* reply, const StreamView& view, const StatsClock& clock)>;
  void requestStreamStatistics(std::function<StreamView()> view, StreamStatsReply onReply);

  void close() override;
  /// A keyframe request of the remote peer for `ssrc`: handed to the
  /// sender's layer or the forwarding line that sends it. Any thread.
  void keyFrameRequestedForSsrc(std::uint32_t ssrc);
  void setDelegate(std::weak_ptr<PeerConnectionDelegate> delegate) override;

 private:
  GstPeerConnection();
  bool start(const Configuration& configuration, const std::vector<std::string>& allowedLocalAddresses);
  bool applyIceServers(const Configuration& configuration);
  void configureIceAgent(const std::vector<std::string>& allowed, bool gatherOnLoopback, bool tcpCandidates);
  void connectSignals();
  void createDescription(bool offer, const MediaConstraints& constraints, DescriptionCompletion completion);
  void applyDescription(bool local, const SessionDescription& description, Completion completion);
  std::optional<SessionDescription> readDescription(const char* property) const;
  OwnStats ownStats() const;

  /// Runs `event(delegate, self)` on the engine queue if the connection is
  /// still open and has a delegate.
  template <class F>
  void postEvent(F event);

  // webrtcbin signal handlers; user data is a heap weak pointer to `this`.
  static void onNegotiationNeeded(GstElement* webrtc, gpointer data);
  static void onIceCandidate(GstElement* webrtc, guint mLineIndex, gchar* candidate, gpointer data);
  static void onDataChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer data);
  static void onConnectionState(GObject* webrtc, GParamSpec* pspec, gpointer data);
  static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
  static void onDeepElementAdded(GstBin* webrtc, GstBin* bin, GstElement* element, gpointer data);

  /// The wrapper of a native transceiver, made when webrtcbin made it.
  std::shared_ptr<GstRtpTransceiver> wrapperOf(GstWebRTCRTPTransceiver* native, MediaType kind) const;
  /// Builds the media paths of senders that have a track and none yet.
  void prepareSenders();
  /// Hands every sender its negotiated mid.
  void updateSenderMids();
  void receiveStream(GstPad* pad);
  // Gives the RTP sessions the RTCP bandwidth that video's keyframe
  // requests need; once, when the first video stream is sent or received.
  void carriesVideo();
  /// A payload type no other m-line of this connection uses.
  std::shared_ptr<RtpTransceiver> addAudioTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                      const RtpTransceiverInit& init);
  int nextPayloadType();
  /// The stream a sender of `track` names in its "a=msid"; throws for ids
  /// an m-line cannot carry, and for more than one stream.
  static std::string senderStreamId(const MediaStreamTrack& track, const RtpTransceiverInit& init);
  /// The id of a new sender of the track `trackId`.
  std::string senderIdFor(const std::string& trackId) const;

  GRef<GstElement> pipeline_;
  GRef<GstElement> webrtc_;
  std::vector<gulong> handlers_;
  // False from `close()` on; shared with the data channels.
  const std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex mutex_;
  std::weak_ptr<PeerConnectionDelegate> delegate_;
  std::vector<std::weak_ptr<GstDataChannel>> channels_;
  mutable std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers_;
  PeerConnectionState reportedState_ = PeerConnectionState::newState;  // engine queue only
  std::vector<RemoteMediaLine> remoteMedia_;  // of the last remote description
  // The SSRC of each receiver's audio stream (its statistics records).
  std::map<const RtpReceiver*, std::uint32_t> audioSsrcs_;
  bool decodeReceivedMedia_ = true;  // set once at start
  bool askForKeyFrames_ = true;      // set once at start
  int nextPayloadType_ = 96;
  bool opusPayloadTypeTaken_ = false;
  std::vector<std::shared_ptr<GstForwardingLine>> forwardingLines_;
  std::vector<GRef<GstElement>> rtpSessions_;  // webrtcbin's, one per transport
  bool rtcpRaised_ = false;
};

}  // namespace zentrel::rtc::gst
