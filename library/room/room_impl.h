#pragma once

#include <zentrel/room.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zentrel/local_participant.h>
#include <zentrel/remote_participant.h>

#include "participant/participant_room.h"
#include "session/data_channel_pair.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "signal/signal_client_delegate.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/multicast_delegate.h"
#include "support/published_state.h"
#include "support/serial_inbox.h"
#include "support/serial_runner_actor.h"
#include "support/stopwatch.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel {

class RpcEndpoint;

/// The room's session engine behind the public `Room`. Split by concern:
/// room.cpp (state, connect, clean-up), room_engine.cpp (transports),
/// room_data.cpp (data packets), room_signal_client_delegate.cpp and
/// room_transport_delegate.cpp (events).
///
/// An actor: its fields (`State` and the lifecycle bookkeeping) belong to
/// its queue "ZentrelSDK.room". Signal, transport and engine events enter
/// through its inbox and are handled there one at a time; connect,
/// disconnect and the end of a session run there too, one at a time, on
/// `lifecycle_`. The handler that changes the state emits the events the
/// change causes. Readers elsewhere get the snapshot published after each
/// change.
class Room::Impl : public ParticipantRoom,
                   public SignalClientDelegate,
                   public TransportDelegate,
                   public DataChannelDelegate,
                   public std::enable_shared_from_this<Room::Impl> {
 public:
  struct State {
    ConnectOptions connectOptions;
    RoomOptions roomOptions;
    std::optional<std::string> sid;
    std::optional<std::string> name;
    std::optional<std::string> metadata;
    std::map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> remoteParticipants;
    std::vector<std::shared_ptr<Participant>> activeSpeakers;
    std::optional<std::int64_t> creationTime;  // seconds since the epoch
    bool isRecording = false;
    int maxParticipants = 0;
    int numParticipants = 0;
    int numPublishers = 0;
    std::optional<proto::ServerInfo> serverInfo;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<ReconnectMode> nextReconnectMode;
    std::optional<ReconnectMode> isReconnectingWithMode;
    ConnectionState connectionState = ConnectionState::disconnected;
    std::optional<ZentrelError> disconnectError;
    Stopwatch connectStopwatch{"connect"};
    bool hasPublished = false;
    // The signal connection of the connect in progress has been answered:
    // losing it from here on fails that connect.
    bool signalJoined = false;
    std::shared_ptr<Transport> publisher;
    std::shared_ptr<Transport> subscriber;
    bool isSubscriberPrimary = false;
    // First reception of transcription segments that are not final yet.
    std::map<std::string, Participant::Date> transcriptionReceivedTimes;

    /// The remote participant the server knows by `sid`, if any.
    std::shared_ptr<RemoteParticipant> remoteParticipantWithSid(const std::string& sid) const;
  };

  using Condition = std::function<bool(const State&)>;

  struct ConditionalExecutionEntry {
    Condition executeCondition;
    Condition removeCondition;
    std::function<void()> block;
  };

  static std::shared_ptr<Impl> create(std::optional<ConnectOptions> connectOptions,
                                      std::optional<RoomOptions> roomOptions);
  ~Impl() override;

  void setOwner(std::weak_ptr<Room> owner) { owner_ = std::move(owner); }

  /// The room's queue, which owns its fields.
  const Executor& executor() const { return queue_.executor; }
  /// The state as of the queue's latest change; from any thread.
  std::shared_ptr<const State> snapshot() const { return snapshot_.get(); }

  /// Connects and disconnects run one at a time, in call order. A
  /// `disconnect` stops a connect in flight (or one still waiting for its
  /// turn), which then fails with `cancelled` after cleaning up.
  boost::asio::awaitable<void> connect(std::string url, std::string token,
                                       std::optional<ConnectOptions> connectOptions = std::nullopt,
                                       std::optional<RoomOptions> roomOptions = std::nullopt);
  boost::asio::awaitable<void> disconnect();
  /// Ends the session without a leave, in turn with connects and
  /// disconnects; for a room that is going away.
  boost::asio::awaitable<void> release();
  boost::asio::awaitable<std::string> sid();


  /// Runs `block` now when `when` holds, otherwise on the room's queue after
  /// the first state change for which it holds; drops it once `removeWhen`
  /// holds first.
  void execute(Condition when, Condition removeWhen, std::function<void()> block);
  /// Completes once every event in the inbox, then every connect,
  /// disconnect and session end submitted before this call has run, and
  /// then every pending entry and state change has been handled.
  boost::asio::awaitable<void> drainPendingBlocks();

  // SignalClientDelegate: called through the room's inbox, so on its queue.
  boost::asio::awaitable<void> signalClientDidUpdateConnectionStateOldStateDisconnectError(
      SignalClient& client, ConnectionState state, ConnectionState oldState,
      std::optional<ZentrelError> disconnectError) override;
  boost::asio::awaitable<void> signalClientDidReceiveConnectResponse(SignalClient& client,
                                                                     SignalConnectResponse response) override;
  boost::asio::awaitable<void> signalClientDidReceiveAnswer(SignalClient& client, SessionDescription answer) override;
  boost::asio::awaitable<void> signalClientDidReceiveOffer(SignalClient& client, SessionDescription offer) override;
  boost::asio::awaitable<void> signalClientDidReceiveIceCandidateTarget(SignalClient& client, IceCandidate candidate,
                                                                        proto::SignalTarget target) override;
  boost::asio::awaitable<void> signalClientDidReceiveLeaveReason(SignalClient& client, bool canReconnect,
                                                                 proto::DisconnectReason reason) override;
  boost::asio::awaitable<void> signalClientDidUpdateParticipants(SignalClient& client,
                                                                 std::vector<proto::ParticipantInfo> participants) override;
  boost::asio::awaitable<void> signalClientDidUpdateRoom(SignalClient& client, proto::Room room) override;
  boost::asio::awaitable<void> signalClientDidUpdateSpeakers(SignalClient& client,
                                                             std::vector<proto::SpeakerInfo> speakers) override;
  boost::asio::awaitable<void> signalClientDidUpdateConnectionQuality(
      SignalClient& client, std::vector<proto::ConnectionQualityInfo> connectionQuality) override;
  boost::asio::awaitable<void> signalClientDidUpdateToken(SignalClient& client, std::string token) override;
  boost::asio::awaitable<void> signalClientDidUpdateRemoteMuteMuted(SignalClient& client, std::string trackSid,
                                                                    bool muted) override;
  boost::asio::awaitable<void> signalClientDidUnpublishLocalTrack(SignalClient& client,
                                                                  proto::TrackUnpublishedResponse response) override;
  boost::asio::awaitable<void> signalClientDidUpdateTrackStreamStates(
      SignalClient& client, std::vector<proto::StreamStateInfo> states) override;
  boost::asio::awaitable<void> signalClientDidUpdateSubscriptionPermission(
      SignalClient& client, proto::SubscriptionPermissionUpdate update) override;
  boost::asio::awaitable<void> signalClientDidSubscribeTrack(SignalClient& client, std::string trackSid) override;
  // Not acted on yet (dynacast qualities and backup codecs): logged once.
  boost::asio::awaitable<void> signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(
      SignalClient& client, std::vector<proto::SubscribedCodec> codecs,
      std::vector<proto::SubscribedQuality> qualities, std::string trackSid) override;

  // TransportDelegate: from the transports' threads; each posts into the
  // inbox and returns.
  void transportDidUpdateState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state) override;
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                        const IceCandidate& candidate) override;
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                   std::shared_ptr<rtc::DataChannel> dataChannel) override;
  void transportDidAddTrackRtpReceiverStreams(const std::shared_ptr<Transport>& transport,
                                              std::shared_ptr<rtc::MediaStreamTrack> track,
                                              std::shared_ptr<rtc::RtpReceiver> rtpReceiver,
                                              std::vector<std::shared_ptr<rtc::MediaStream>> streams) override;
  // Ignored: each transport negotiates by itself, and a removed remote
  // track leaves with its publication's unpublish.
  void transportShouldNegotiate(const std::shared_ptr<Transport>&) override {}
  void transportDidRemoveTrack(const std::shared_ptr<Transport>&, std::shared_ptr<rtc::MediaStreamTrack>) override {}

  // DataChannelDelegate: every packet from either pair. Received data waits
  // for room in the delegates' queues, so a slow application slows the pair.
  boost::asio::awaitable<void> dataChannelDidReceiveSharedDataPacket(
      DataChannelPair& pair, std::shared_ptr<const proto::DataPacket> packet) override;

  /// The one send path of data packets: negotiates and waits for the
  /// publisher when the subscriber is primary, waits for the publisher's
  /// channels, stamps the local identity, hands the packet to the publisher
  /// pair. Throws `ZentrelError`.
  // Not coroutines: the packet is queued at the call, behind every earlier
  // send, so sends leave in call order even when their callers run on
  // different threads. Each completes once its packet is handed to the
  // engine; the queue waits only until the channel can take a packet, not for
  // the hand-over, so consecutive sends pipeline.
  boost::asio::awaitable<void> send(proto::DataPacket packet) override;
  boost::asio::awaitable<void> send(proto::UserPacket packet, proto::DataPacket::Kind kind);
  // The same for a caller that does not wait: `done` runs on the shared pool
  // with the hand-over's failure, or null.
  void send(proto::DataPacket packet, std::function<void(std::exception_ptr)> done) override;

  // ParticipantRoom
  DataPublishOptions defaultDataPublishOptions() const override;
  VideoPublishOptions defaultVideoPublishOptions() const override;
  RoomOptions roomOptions() const override;
  ConnectionState connectionState() const override;
  std::shared_ptr<Transport> publisher() const override { return snapshot()->publisher; }
  std::shared_ptr<Transport> requirePublisher() const override;
  void publisherShouldNegotiate() override;
  boost::asio::awaitable<proto::TrackInfo> sendAddTrack(proto::AddTrackRequest request) override;
  boost::asio::awaitable<void> sendSubscriptionPermission(bool allParticipants,
                                                          std::vector<ParticipantTrackPermission> permissions) override;
  boost::asio::awaitable<void> sendMuteTrack(std::string trackSid, bool muted) override;
  boost::asio::awaitable<void> sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                      bool subscribe) override;
  boost::asio::awaitable<void> sendUpdateTrackSettings(std::string trackSid, bool isEnabled, std::int32_t width,
                                                       std::int32_t height, proto::VideoQuality quality,
                                                       std::uint32_t preferredFPS) override;
  std::shared_ptr<Transport> subscriber() const override { return snapshot()->subscriber; }
  boost::asio::awaitable<void> sendUpdateLocalAudioTrack(std::string trackSid,
                                                         std::vector<proto::AudioTrackFeature> features) override;
  boost::asio::awaitable<void> sendUpdateVideoLayers(std::string trackSid,
                                                     std::vector<proto::VideoLayer> layers) override;
  boost::asio::awaitable<void> updateLocalParticipant(
      std::optional<std::string> name, std::optional<std::string> metadata,
      std::optional<std::map<std::string, std::string>> attributes) override;
  std::shared_ptr<RpcEndpoint> rpcEndpoint() const override { return rpc; }
  /// Emits a room event with the public room, when it still exists.
  void notify(std::function<void(RoomDelegate&, Room&)> event) override;
  boost::asio::awaitable<void> notifyPaced(std::function<void(RoomDelegate&, Room&)> event);

  std::shared_ptr<LocalParticipant> localParticipant;
  std::shared_ptr<RpcEndpoint> rpc;
  MulticastDelegate<RoomDelegate> delegates{"RoomDelegate"};
  const std::shared_ptr<SignalClient> signalClient = SignalClient::create();
  std::shared_ptr<DataChannelPair> publisherDataChannel;
  SerialRunnerActor<void> sendRunner;
  std::shared_ptr<DataChannelPair> subscriberDataChannel;
  AsyncCompleter<Void> primaryTransportConnectedCompleter{"Primary transport connect", 10.0};
  AsyncCompleter<Void> publisherTransportConnectedCompleter{"Publisher transport connect", 10.0};

 private:
  Impl() = default;

  // Everything below runs on the room's queue.
  boost::asio::awaitable<void> submitConnect(std::string url, std::string token,
                                             std::optional<ConnectOptions> connectOptions,
                                             std::optional<RoomOptions> roomOptions);
  boost::asio::awaitable<void> connectSession(std::string url, std::string token,
                                              std::optional<ConnectOptions> connectOptions,
                                              std::optional<RoomOptions> roomOptions);
  boost::asio::awaitable<void> fullConnectSequence(std::string url, std::string token);
  // Makes the transports for the server at `signalUrl`; true when the
  // publisher must negotiate as soon as the signal queues are open.
  boost::asio::awaitable<bool> configureTransports(SignalConnectResponse response, std::string signalUrl);
  boost::asio::awaitable<void> cleanUp(std::optional<ZentrelError> error = std::nullopt, bool isFullReconnect = false);
  boost::asio::awaitable<void> disconnectSession();
  // Stops the connect in flight, which then fails with `error`.
  void abortConnect(ZentrelError error);
  // Stops the connect in flight and any connect asked for before this call
  // that has not started yet: they fail with `cancelled`.
  void stopConnecting();
  // Ends a live session that can no longer carry on (no reconnection yet).
  void endSession(ZentrelError error);

  // Publishes the state after a change, and wakes the pending entries.
  void publish();
  // Changes the connection state and emits what the change means.
  void setConnectionState(ConnectionState connectionState);
  void didChangeConnectionState(ConnectionState old);
  // The server's record of the room; emits metadata and recording changes
  // of a connected room.
  void updateRoomInfo(const proto::Room& room);
  void processPendingBlocks();
  // Queues a block of the room's work from another thread; it runs only
  // if the room still exists.
  void enqueue(std::function<void(Impl&)> block);

  void handleTransportState(const std::shared_ptr<Transport>& transport, rtc::PeerConnectionState state);
  void handleOpenedDataChannel(const std::shared_ptr<Transport>& transport,
                               std::shared_ptr<rtc::DataChannel> dataChannel);
  // Participants leaving in one update.
  boost::asio::awaitable<void> removeParticipants(std::vector<ParticipantIdentity> identities);
  // A track received on the subscriber connection, once the room is
  // connected: attached to its publication, retried briefly because the
  // track may arrive before the record announcing it.
  void handleAddedTrack(std::shared_ptr<rtc::MediaStreamTrack> track, std::shared_ptr<rtc::RtpReceiver> receiver,
                        std::string streamId);
  void handleSpeakerPacket(const proto::ActiveSpeakerUpdate& update);

  // On the send runner or the pairs' workers: these read the snapshot only.
  // The send queue's step: waits until the publisher's channel can take
  // `packet`, then queues it there; `done` runs with the hand-over.
  boost::asio::awaitable<void> handOver(proto::DataPacket packet, std::function<void(std::exception_ptr)> done);
  boost::asio::awaitable<void> handleUserPacket(std::shared_ptr<const proto::DataPacket> packet);
  void handleTranscription(const proto::Transcription& transcription);

  std::weak_ptr<Room> owner_;
  const SerialQueue queue_ = Executors::makeSerialQueue("ZentrelSDK.room");
  // Signal, transport and engine events, one block at a time on queue_.
  const std::shared_ptr<SerialInbox> inbox_ = std::make_shared<SerialInbox>(queue_.executor, 64);
  // Connect, disconnect, release and the end of a session, one at a time,
  // on queue_.
  SerialRunnerActor<void> lifecycle_{queue_.executor};
  PublishedState<State> snapshot_;
  // Candidates go to the server in the order they were made.
  const SerialQueue candidateQueue_ = Executors::makeSerialQueue("ZentrelSDK.room.candidates");
  std::atomic<bool> loggedUnhandledQualities_{false};
  AsyncCompleter<std::string> sidCompleter_{"sid", 12.0};

  // Owned by queue_.
  State state_;
  std::vector<ConditionalExecutionEntry> queuedBlocks_;
  TaskHandle connectInFlight_;
  std::optional<ZentrelError> connectAbortError_;
  std::uint64_t disconnectRequests_ = 0;
};

}  // namespace zentrel
