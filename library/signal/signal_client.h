#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/errors.h>
#include <zentrel/participant_track_permission.h>
#include <zentrel/simulate_scenario.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <atomic>
#include <vector>

#include "signal/ice_candidate.h"
#include "signal/session_description.h"
#include "signal/signal_client_delegate.h"
#include "signal/web_socket.h"
#include "support/async_completer.h"
#include "support/async_serial_delegate.h"
#include "support/async_timer.h"
#include "support/completer_map_actor.h"
#include "support/executors.h"
#include "support/mailbox.h"
#include "support/queue_actor.h"
#include "support/state_sync.h"
#include "support/task.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel {

/// The connect options the signal client reads (the room's connect options
/// carry them).
struct SignalConnectOptions {
  /// The signal protocol version sent to the server.
  int protocolVersion = 12;
  bool autoSubscribe = true;
  /// How long opening the WebSocket may take, in seconds.
  double socketConnectTimeoutInterval = 10;

  bool operator==(const SignalConnectOptions&) const = default;
};

/// The signaling session with the server: connects the WebSocket, waits for
/// the join (or reconnect) response, sends every request as one binary
/// message, turns every incoming message into one `SignalResponse` for the
/// delegate, and keeps the connection alive with pings.
///
/// Requests and responses pass through two queues that start suspended and
/// are opened by `resumeQueues` once the owner is ready for them; every
/// clean-up suspends and empties them again. While suspended, offers,
/// answers, candidates, leaves, sync states and simulations fail for their
/// caller (they belong to the session they were made in), other requests
/// wait in order; responses wait, except join, reconnect and leave responses
/// and pongs, which are handled at once.
///
/// Input is bounded. The socket's reader hands each message to the client's
/// mailbox, and the client's worker handles them one at a time on the
/// client's queue. While the mailbox is full (responses held while
/// suspended, or a delegate slower than the server) the reader stops and TCP
/// pushes back. The responses handled at once never wait for room; a server
/// that overflows even their allowance ends the session with `network`.
///
/// An actor: its fields belong to its queue ("ZentrelSDK.signalClient"),
/// where the response worker, the request sender, connect and clean-up all
/// run; getters read a snapshot the queue publishes. Safe to use from any
/// thread. Delegate calls run one at a time, in order, through the
/// delegate's own inbox when it gives one (so on its strand), otherwise on a
/// worker of their own; never inline from the call that raised them. After
/// any clean-up the client can connect again.
class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  static std::shared_ptr<SignalClient> create();
  ~SignalClient();

  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  /// The delegate is held weakly. With `inbox` (the delegate's own, set
  /// before the first connect), delegate calls are blocks of the delegate's
  /// work: one hop from this client's queue to the delegate's strand.
  void setDelegate(std::weak_ptr<SignalClientDelegate> delegate, std::shared_ptr<SerialInbox> inbox = nullptr);

  // Connection ---------------------------------------------------------------

  /// Opens a session (or, with a mode, resumes one: `quick` sends the
  /// participant sid) and returns the server's first response. Ends any
  /// previous session first. Throws `failedToParseUrl` for a bad URL. If the
  /// socket cannot be opened or no join/reconnect response arrives within
  /// 7 s, the session is cleaned up; a reconnect or a cancelled connect then
  /// rethrows that failure unchanged, while a fresh connect asks the server's
  /// validation endpoint why and throws `network` with "Validation response:
  /// \"<body>\"" (or the validation request's own failure).
  /// Cancelling the awaiting task ends the attempt with `cancelled`.
  boost::asio::awaitable<SignalConnectResponse> connect(std::string url, std::string token,
                                                        std::optional<SignalConnectOptions> options = std::nullopt,
                                                        std::optional<ReconnectMode> reconnectMode = std::nullopt,
                                                        std::optional<std::string> participantSid = std::nullopt,
                                                        bool adaptiveStream = false);

  /// Ends the session: stops the keep-alive, closes the socket, fails pending
  /// waits, empties and suspends both queues, and records `error` as the
  /// disconnect error. Never fails and never waits: it runs on the client's
  /// queue, at once when called there, otherwise before anything asked of
  /// the client after it (a `connect` that follows starts a fresh session),
  /// and the getters show its result shortly after.
  void cleanUp(std::optional<ZentrelError> error = std::nullopt);

  /// Opens the response queue, then the request queue; each first delivers
  /// what it holds, in order.
  boost::asio::awaitable<void> resumeQueues();

  // Requests -----------------------------------------------------------------
  // Each fails with `invalidState` "connectionState is .disconnected" when
  // there is no session. While the queues are open the caller waits for the
  // send and gets its failure. A request held while they are suspended
  // returns once held; if it cannot be sent when its turn comes, that is
  // logged.

  /// Throws `invalidParameter` for a rollback, which has no wire form.
  boost::asio::awaitable<void> sendOffer(SessionDescription offer);
  boost::asio::awaitable<void> sendAnswer(SessionDescription answer);
  boost::asio::awaitable<void> sendCandidate(IceCandidate candidate, proto::SignalTarget target);
  boost::asio::awaitable<void> sendMuteTrack(std::string trackSid, bool muted);

  /// Sends an add-track request built from the arguments and completed by
  /// `populate` (whose failure is thrown before anything is sent), then waits
  /// up to 10 s for the server's `track_published` with the same `cid`.
  /// Returns the published track and `populate`'s result. The client is
  /// kept from this call until the wait ends, also when the caller lets go
  /// of it before the operation has started.
  template <class R>
  boost::asio::awaitable<std::pair<proto::TrackInfo, R>> sendAddTrack(
      std::string cid, std::string name, proto::TrackType type, proto::TrackSource source,
      proto::Encryption_TypeEnum encryption, std::function<R(proto::AddTrackRequest&)> populate) {
    // Not a coroutine itself: a coroutine's body, and so its first use of
    // the client, starts only when it is awaited.
    return addTrack<R>(shared_from_this(), std::move(cid), std::move(name), type, source, encryption,
                       std::move(populate));
  }

  boost::asio::awaitable<void> sendUpdateSubscription(std::string participantSid, std::string trackSid, bool subscribe);
  /// The track settings of a subscribed track: whether it is enabled, the
  /// wanted dimensions, quality and frame rate.
  boost::asio::awaitable<void> sendUpdateTrackSettings(std::string trackSid, bool isEnabled, std::int32_t width,
                                                       std::int32_t height, proto::VideoQuality quality,
                                                       std::uint32_t preferredFPS);
  boost::asio::awaitable<void> sendUpdateVideoLayers(std::string trackSid, std::vector<proto::VideoLayer> layers);
  boost::asio::awaitable<void> sendUpdateSubscriptionPermission(bool allParticipants,
                                                                std::vector<ParticipantTrackPermission> permissions);
  /// Once sent, waits for the server's answer: fails when the send fails
  /// or when the server refuses (`insufficientPermissions` for "not
  /// allowed", `invalidState` otherwise, with the server's reason). A server
  /// that answers nothing within a few seconds means success; an update of
  /// the local participant from the server counts as an answer.
  boost::asio::awaitable<void> sendUpdateParticipant(std::optional<std::string> name,
                                                     std::optional<std::string> metadata,
                                                     std::optional<std::map<std::string, std::string>> attributes);
  boost::asio::awaitable<void> sendUpdateLocalAudioTrack(std::string trackSid,
                                                         std::vector<proto::AudioTrackFeature> features);
  boost::asio::awaitable<void> sendSyncState(std::optional<SessionDescription> answer,
                                             std::optional<SessionDescription> offer,
                                             proto::UpdateSubscription subscription,
                                             std::vector<proto::TrackPublishedResponse> publishTracks,
                                             std::vector<proto::DataChannelInfo> dataChannels);
  /// Throws `invalidParameter` for a speaker-update delay outside 32 bits.
  /// Forcing TCP or TLS ends the session after sending.
  boost::asio::awaitable<void> sendSimulate(SimulateScenario scenario);
  boost::asio::awaitable<void> sendLeave();

  // State --------------------------------------------------------------------

  ConnectionState connectionState() const;
  std::optional<ZentrelError> disconnectError() const;
  /// The last measured round-trip time in milliseconds (0 before any).
  std::int64_t rtt() const;
  std::optional<proto::JoinResponse> lastJoinResponse() const;

  /// How many responses wait in the mailbox (held while suspended).
  std::size_t queuedResponseCount() const;
  /// The mailbox's counters: its high-water mark is the most input ever held.
  MailboxCounters inboundCounters() const;
  /// How much input the mailbox holds before the reader stops (message
  /// bytes plus a small overhead each), and the allowance on top of it for
  /// the responses handled at once.
  static constexpr std::size_t kInboundCapacity = 1024 * 1024;
  static constexpr std::size_t kInboundUrgentAllowance = 256 * 1024;
  /// How many notifications may wait for the delegate before the worker
  /// stops taking input (state changes never wait, and may go past it).
  static constexpr std::size_t kDelegateQueueCapacity = 64;
  MailboxCounters delegateCounters() const;
  /// Pongs received so far.
  std::uint64_t pongCount() const;
  /// The largest message accepted from the server.
  static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

  // Helpers ------------------------------------------------------------------

  /// The connect URL (or, with `validate`, the validation URL) for a server
  /// URL. Throws `failedToParseUrl` when `url` cannot be split or composed.
  static std::string buildUrl(const std::string& url, const std::string& token,
                              const SignalConnectOptions& options = {},
                              std::optional<ReconnectMode> reconnectMode = std::nullopt,
                              const std::optional<std::string>& participantSid = std::nullopt,
                              bool adaptiveStream = false, bool validate = false, bool forceSecure = false);

  /// A received WebSocket message as a response: binary messages hold the
  /// binary encoding, text messages the JSON form. None when it does not
  /// decode.
  static std::optional<proto::SignalResponse> decodeMessage(const WebSocketMessage& message);

  /// Handles one message as if it had arrived on the current session's
  /// socket: decodes it and hands it to the response queue from a task on
  /// the client's queue. Returns that task (empty when the message did not
  /// decode); it ends once the response has been handled or queued.
  TaskHandle onWebSocketMessage(const WebSocketMessage& message);

 private:
  // What the getters read: published by the client's queue after each
  // change, so a getter never touches the fields the queue owns.
  struct Snapshot {
    ConnectionState connectionState = ConnectionState::disconnected;
    std::optional<ZentrelError> disconnectError;
    std::shared_ptr<const proto::JoinResponse> lastJoinResponse;
    std::int64_t rtt = 0;
    std::uint64_t pongs = 0;
  };

  struct IncomingResponse {
    std::uint64_t session = 0;
    proto::SignalResponse response;
  };

  // One item of the client's mailbox: a response, or a barrier that
  // `resumeQueues` waits for behind the held responses.
  struct Inbound {
    IncomingResponse incoming;
    bool urgent = false;
    std::shared_ptr<AsyncCompleter<Void>> barrier;
  };
  struct Inbox {
    // Pongs go ahead of a backlog: they must not wait behind a flood until
    // the keep-alive gives up. Everything else keeps its order.
    Inbox() : box(kInboundCapacity, kInboundUrgentAllowance, isPong) {}
    static bool isPong(const Inbound& item) {
      const auto kind = item.incoming.response.message_case();
      return kind == proto::SignalResponse::kPong || kind == proto::SignalResponse::kPongResp;
    }
    Mailbox<Inbound> box;
    std::atomic<bool> resumed{false};
  };

  using DelegateBlock = std::function<boost::asio::awaitable<void>(SignalClientDelegate&, SignalClient&)>;

  SignalClient();

  boost::asio::awaitable<SignalConnectResponse> connectSession(std::string url, std::string token,
                                                               SignalConnectOptions options,
                                                               std::optional<ReconnectMode> reconnectMode,
                                                               std::optional<std::string> participantSid,
                                                               bool adaptiveStream);
  boost::asio::awaitable<void> validate(const std::string& connectUrl, const std::string& token,
                                        const SignalConnectOptions& options,
                                        const std::optional<std::string>& participantSid, bool adaptiveStream);
  // Ends the session; with `onlySession`, only when that session is still
  // the current one.
  void cleanUpSession(std::optional<ZentrelError> error, std::optional<std::uint64_t> onlySession);
  bool isCurrentSession(std::uint64_t session) const;
  // On the client's queue: changes the connection state, publishes it and
  // tells the delegate.
  void setConnectionState(ConnectionState state, std::optional<ZentrelError> error = std::nullopt);
  void publish();
  // Runs `body` on the client's queue.
  template <class T>
  boost::asio::awaitable<T> onQueue(boost::asio::awaitable<T> body);
  bool isOnQueue() const;
  // Runs `block` on the client's queue: at once when already there, else
  // later, holding the client weakly.
  void dispatch(std::function<void(SignalClient&)> block);

  // The reader's hand-off (on the socket's strand): decodes, then waits for
  // room in the mailbox unless the response is one handled at once.
  static boost::asio::awaitable<void> acceptMessage(std::weak_ptr<SignalClient> weak, std::shared_ptr<Inbox> inbox,
                                                    WebSocketMessage message, std::uint64_t session);
  void onSocketEnded(std::exception_ptr error, std::uint64_t session);
  // The worker: the only consumer of the mailbox, on the client's queue.
  static boost::asio::awaitable<void> responseWorker(std::weak_ptr<SignalClient> weak, std::shared_ptr<Inbox> inbox);
  void acceptPendingUpdatesIfLocal(const std::vector<proto::ParticipantInfo>& participants);
  // Handles one response; what the delegate must hear goes into `out`.
  void processResponse(const IncomingResponse& incoming, std::vector<DelegateBlock>& out);

  // True once sent, false when held while the queue is suspended; throws
  // when the send fails or the request is one the suspended queue refuses.
  boost::asio::awaitable<bool> sendRequest(proto::SignalRequest request);
  boost::asio::awaitable<bool> sendRequestOnQueue(proto::SignalRequest request);
  static boost::asio::awaitable<void> processRequest(std::weak_ptr<SignalClient> weak, proto::SignalRequest request);
  std::shared_ptr<WebSocket> requireWebSocket() const;
  template <class R>
  static boost::asio::awaitable<std::pair<proto::TrackInfo, R>> addTrack(
      std::shared_ptr<SignalClient> self, std::string cid, std::string name, proto::TrackType type,
      proto::TrackSource source, proto::Encryption_TypeEnum encryption,
      std::function<R(proto::AddTrackRequest&)> populate) {
    proto::AddTrackRequest request;
    request.set_cid(cid);
    request.set_name(name);
    request.set_type(type);
    request.set_source(source);
    request.set_encryption(encryption);
    R result = populate(request);
    proto::TrackInfo info = co_await self->sendAddTrackRequest(std::move(request));
    co_return std::pair<proto::TrackInfo, R>(std::move(info), std::move(result));
  }
  boost::asio::awaitable<proto::TrackInfo> sendAddTrackRequest(proto::AddTrackRequest request);
  boost::asio::awaitable<proto::TrackInfo> sendAddTrackRequestOnQueue(proto::AddTrackRequest request);
  boost::asio::awaitable<void> sendUpdateParticipantOnQueue(proto::SignalRequest request);

  void restartPingTimer();
  static boost::asio::awaitable<void> onPingIntervalTimer(std::weak_ptr<SignalClient> weak, std::uint64_t session);
  static boost::asio::awaitable<void> onPingTimeout(std::weak_ptr<SignalClient> weak, std::uint64_t session);
  boost::asio::awaitable<void> sendPing();
  void onReceivedPong(std::int64_t timestamp);
  void onReceivedPongResp(const proto::Pong& pong);

  // The delegate holder's form of `block`: it holds the client weakly, so
  // queued notifications never keep an ended client alive.
  static AsyncSerialDelegate<SignalClientDelegate>::Block forDelegate(std::weak_ptr<SignalClient> weak,
                                                                      DelegateBlock block);
  static boost::asio::awaitable<void> deliverTo(SignalClientDelegate& delegate, std::weak_ptr<SignalClient> weak,
                                                DelegateBlock block);

  const SerialQueue queue_;
  const std::shared_ptr<AsyncSerialDelegate<SignalClientDelegate>> delegate_;
  std::shared_ptr<QueueActor<proto::SignalRequest>> requestQueue_;
  const std::shared_ptr<Inbox> inbox_;
  AsyncCompleter<SignalConnectResponse> connectResponseCompleter_;
  CompleterMapActor<proto::TrackInfo> addTrackCompleters_;
  CompleterMapActor<proto::RequestResponse> requestResponseCompleters_;
  const std::shared_ptr<AsyncTimer> pingIntervalTimer_;
  const std::shared_ptr<AsyncTimer> pingTimeoutTimer_;

  // Owned by the client's queue: touched only there.
  ConnectionState connectionState_ = ConnectionState::disconnected;
  std::optional<ZentrelError> disconnectError_;
  std::shared_ptr<WebSocket> socket_;
  std::shared_ptr<const proto::JoinResponse> lastJoinResponse_;
  std::int64_t rtt_ = 0;
  std::uint64_t pongs_ = 0;
  // Which connect the current session belongs to (0: none). Work started
  // for an earlier session (its reader, its time-outs, its queued
  // responses) must not touch a later one.
  std::uint64_t session_ = 0;
  // Client ids of add-track requests waiting for their `track_published`.
  std::set<std::string> pendingTrackCids_;
  // Ids of participant updates waiting for the server's answer.
  std::set<std::uint32_t> pendingRequestIds_;
  std::uint32_t lastRequestId_ = 0;

  StateSync<Snapshot> snapshot_;
};

}  // namespace zentrel
