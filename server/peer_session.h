#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/media_lines.h"
#include "server/server_participant.h"
#include "engine/rtp_forwarding.h"
#include "session/data_channel_pair.h"
#include "session/transport.h"
#include "signal/ice_candidate.h"
#include "signal/session_description.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/task.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// The server's side of one participant's two peer connections: it answers
/// the participant's publisher offers (receiving every published stream,
/// simulcast layers included, counted but never decoded), offers the
/// subscriber connection (with its data channels) when the subscriber is
/// primary, trickles candidates both ways and hands every data packet
/// arriving on the publisher's channels to the room.
///
/// Every method may be called from any thread; the work runs on tasks.
/// What a subscriber's connection forwards of one track (test hook).
struct ForwardedTrack {
  std::string trackSid;
  std::string publisherSid;
  std::string mid;       // of the subscriber's m-line, once negotiated
  std::string rid;       // of the source stream forwarded now
  std::uint32_t sourceSsrc = 0;  // 0 while no stream is there to forward
  std::uint32_t ssrc = 0;        // as the subscriber receives it
  int payloadType = 0;
  std::uint64_t packets = 0;           // forwarded to the subscriber
  std::uint64_t keyFrameRequests = 0;  // from the subscriber, relayed

  bool operator==(const ForwardedTrack&) const = default;
};

class PeerSession : public TransportDelegate,
                    public DataChannelDelegate,
                    public std::enable_shared_from_this<PeerSession> {
 public:
  /// Sends a response to the participant; called from any thread.
  using SendSignal = std::function<void(proto::SignalResponse response)>;
  /// A packet from the participant, exactly as it wrote it.
  using OnPacket = std::function<void(proto::DataPacket packet)>;
  /// The m-lines of a publisher offer, once it has been answered.
  using OnMediaLines = std::function<void(std::vector<MediaLine> lines)>;

  /// `livePeers`, when given, counts the peer connections that are open
  /// (made and not yet closed).
  static std::shared_ptr<PeerSession> create(bool subscriberPrimary, SendSignal sendSignal, OnPacket onPacket,
                                             OnMediaLines onMediaLines = nullptr,
                                             std::shared_ptr<std::atomic<int>> livePeers = nullptr);
  ~PeerSession() override;

  void handleOffer(SessionDescription offer);
  void handleAnswer(SessionDescription answer);
  void handleCandidate(IceCandidate candidate, proto::SignalTarget target);
  /// Sends a packet to the participant: over its subscriber channels when
  /// the subscriber is primary, otherwise over its publisher channels.
  /// Packets sent before those channels are open here wait for them (the
  /// participant may see its end open first), in order, for a bounded time.
  void sendPacket(proto::DataPacket packet);
  /// The streams received so far on the publisher's m-line `mid`, in the
  /// order they started. Any thread.
  std::vector<ReceivedStream> receivedStreams(const std::string& mid) const;
  /// Stops every callback at once, then closes the connections once the
  /// steps under way have ended. Returns the closing task.
  TaskHandle close();

  // Forwarding (any thread; the work runs on tasks, one at a time).
  /// Forwards the track that `source`'s participant publishes on its line
  /// `sourceMid` to this participant: a send-only line on its subscriber
  /// connection, offered under the stream id "<publisherSid>|<trackSid>".
  /// The highest simulcast layer received is forwarded.
  void startForwarding(const std::string& trackSid, const std::string& publisherSid,
                       std::shared_ptr<PeerSession> source, const std::string& sourceMid, rtc::ForwardedCodec codec);
  /// Stops forwarding the track. When the track is gone (unpublished, its
  /// publisher left) its line goes inactive for good; otherwise (the
  /// participant unsubscribed, or may no longer receive it) the line stays,
  /// idle, for the next track of its codec.
  void stopForwarding(const std::string& trackSid, bool trackGone);
  std::vector<ForwardedTrack> forwardedTracks() const;
  /// The highest simulcast layer of the track to forward (LOW "q", MEDIUM
  /// "h", HIGH "f"; the lowest there is when none is that low). Kept for a
  /// track not forwarded yet. HIGH until told.
  void setForwardedQuality(const std::string& trackSid, proto::VideoQuality quality);
  /// Asks the participant for a keyframe of its stream `ssrc` (one layer of
  /// its line `mid`), and again until one arrives after this request: at
  /// once, unless a request for that stream went out less than 400 ms ago.
  void requestKeyFrame(const std::string& mid, std::uint32_t ssrc);
  /// Asks the publisher of the track this participant is forwarded for a
  /// keyframe of the layer forwarded now.
  void requestKeyFrameForTrack(const std::string& trackSid);
  /// The keyframe requests sent to the participant for its line `mid`.
  std::uint64_t keyFramesRequested(const std::string& mid) const;
  /// Test hook: a request for a stream that `filter` refuses is not sent,
  /// as if lost on the way.
  void setKeyFrameRequestFilter(std::function<bool(std::uint32_t ssrc)> filter);

  // TransportDelegate
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                        const IceCandidate& candidate) override;
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                   std::shared_ptr<rtc::DataChannel> channel) override;
  // Ignored: the session finds published streams on its publisher's
  // transceivers once it has answered, and makes its subscriber's offers
  // when its forwards change, not on these events.
  void transportDidUpdateState(const std::shared_ptr<Transport>&, rtc::PeerConnectionState) override {}
  void transportDidAddTrackRtpReceiverStreams(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::MediaStreamTrack>,
                                              std::shared_ptr<rtc::RtpReceiver>,
                                              std::vector<std::shared_ptr<rtc::MediaStream>>) override {}
  void transportShouldNegotiate(const std::shared_ptr<Transport>&) override {}
  void transportDidRemoveTrack(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::MediaStreamTrack>) override {}
  // DataChannelDelegate
  void dataChannelDidReceiveDataPacket(DataChannelPair& pair, const proto::DataPacket& packet) override;

 private:
  explicit PeerSession(bool subscriberPrimary) : subscriberPrimary_(subscriberPrimary) {}
  void countPeers(int change) const {
    if (livePeers_) livePeers_->fetch_add(change);
  }
  boost::asio::awaitable<void> start();
  // Runs `body` after the connections exist and after every earlier
  // description step, one at a time.
  void enqueue(std::function<boost::asio::awaitable<void>(std::shared_ptr<PeerSession>)> body);
  void send(proto::SignalResponse response);
  std::shared_ptr<DataChannelPair> sendingChannels() const {
    return subscriberPrimary_ ? subscriberChannels_ : publisherChannels_;
  }
  boost::asio::awaitable<void> flushHeldPackets();
  // Receiving simulcast needs a receive-only transceiver naming the rids
  // before the offer is applied; webrtcbin gives the offer's new video
  // lines the unassociated transceivers in order, so every new video line
  // up to the last simulcast one gets one.
  static boost::asio::awaitable<void> prepareReceivers(std::shared_ptr<Transport> publisher,
                                                       const std::vector<MediaLine>& lines);

  struct SourceStream {
    std::shared_ptr<rtc::RtpReceiver> receiver;
    std::uint32_t ssrc = 0;
    std::string rid;
  };
  struct Forward {
    std::string trackSid;
    std::string publisherSid;
    std::weak_ptr<PeerSession> source;
    std::string sourceMid;
    std::shared_ptr<rtc::RtpForwardingSender> sender;
    std::shared_ptr<rtc::RtpReceiver> receiver;  // of the source stream bound now
    std::uint32_t sourceSsrc = 0;
    std::string rid;
    // The layer the forward is switching to, fed to the sender too until
    // it has taken over at a keyframe.
    std::optional<SourceStream> next;
  };
  // A keyframe asked of the participant's stream and not arrived yet.
  struct KeyFrameWant {
    std::string mid;
    std::uint64_t keyFramesBefore = 0;  // the stream's count at the last request
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point lastSent;  // the epoch: due at once
    std::uint64_t sent = 0;
  };
  // The stream of the line `mid` to forward: the highest layer received
  // up to `maxRank` (or the lowest above it).
  std::optional<SourceStream> bestStream(const std::string& mid, int maxRank) const;
  // Binds every forward to its best source stream, now that streams may
  // have come, gone or grown a higher layer. Forwarding queue only.
  void bindSources();
  // Lets the forwards whose SSRC the subscriber's answered offer names send.
  void announceForwards(const std::optional<SessionDescription>& offer);
  // The participant's video stream `ssrc`, as received so far.
  std::optional<ReceivedStream> videoStream(std::uint32_t ssrc) const;
  void sendKeyFrameRequest(std::uint32_t ssrc);
  // Drops the keyframes wanted that have arrived, asks again for those that
  // have not, and asks for the first keyframe of every new stream.
  void followKeyFrameRequests();
  // Binding and following keyframe requests, every 250 ms while open, and
  // often while either waits for something.
  boost::asio::awaitable<void> tick();
  void renegotiate();

  const bool subscriberPrimary_;
  std::shared_ptr<std::atomic<int>> livePeers_;
  const SerialQueue queue_ = Executors::makeSerialQueue("ZentrelServer.peer");
  AsyncCompleter<Void> ready_{"Peer connections ready", std::nullopt};
  std::shared_ptr<DataChannelPair> publisherChannels_;
  std::shared_ptr<DataChannelPair> subscriberChannels_;

  mutable std::mutex mutex_;
  SendSignal sendSignal_;
  OnPacket onPacket_;
  OnMediaLines onMediaLines_;
  std::shared_ptr<Transport> publisher_;   // answers the participant's publisher
  std::shared_ptr<Transport> subscriber_;  // offers to the participant's subscriber
  Task<void> last_;                        // the latest description step
  std::deque<proto::DataPacket> heldPackets_;  // waiting for the sending channels to open
  bool flushing_ = false;
  bool closed_ = false;
  std::map<std::string, Forward> forwards_;  // by track sid
  std::map<std::string, int> maxLayerRanks_;  // by track sid, as asked for
  // Of the participant's publisher connection: keyframes wanted by stream,
  // the streams seen, the requests sent by line.
  std::map<std::uint32_t, KeyFrameWant> keyFrameWants_;
  std::set<std::uint32_t> ingestSeen_;
  std::map<std::string, std::uint64_t> keyFramesRequested_;
  std::function<bool(std::uint32_t)> keyFrameRequestFilter_;
  std::chrono::steady_clock::time_point lastForwardAdded_;
  TaskHandle ticker_;
};

}  // namespace zentrel::server
