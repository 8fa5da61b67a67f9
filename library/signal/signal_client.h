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
/// answers, candidates, leaves, sync states and simulations are dropped,
/// other requests wait in order; responses wait, except join, reconnect and
/// leave, which are handled at once.
///
/// Safe to use from any thread. Delegate calls run one at a time, in order,
/// on the delegate holder's own tasks, never inline from the call that
/// raised them. After any clean-up the client can connect again.
class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  static std::shared_ptr<SignalClient> create();
  ~SignalClient();

  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  /// The delegate is held weakly.
  void setDelegate(std::weak_ptr<SignalClientDelegate> delegate);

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
  /// disconnect error. Never fails; runs to the end also when called from a
  /// task that has been cancelled.
  void cleanUp(std::optional<ZentrelError> error = std::nullopt);

  /// Opens the response queue, then the request queue; each first delivers
  /// what it holds, in order.
  boost::asio::awaitable<void> resumeQueues();

  // Requests -----------------------------------------------------------------
  // Each fails with `invalidState` "connectionState is .disconnected" when
  // there is no session. A request whose turn comes but cannot be sent is
  // only logged: while the queues are open the caller waits for the send
  // attempt, and succeeds either way.

  /// Throws `invalidParameter` for a rollback, which has no wire form.
  boost::asio::awaitable<void> sendOffer(SessionDescription offer);
  boost::asio::awaitable<void> sendAnswer(SessionDescription answer);
  boost::asio::awaitable<void> sendCandidate(IceCandidate candidate, proto::SignalTarget target);
  boost::asio::awaitable<void> sendMuteTrack(std::string trackSid, bool muted);

  /// Sends an add-track request built from the arguments and completed by
  /// `populate` (whose failure is thrown before anything is sent), then waits
  /// up to 10 s for the server's `track_published` with the same `cid`.
  /// Returns the published track and `populate`'s result.
  template <class R>
  boost::asio::awaitable<std::pair<proto::TrackInfo, R>> sendAddTrack(
      std::string cid, std::string name, proto::TrackType type, proto::TrackSource source,
      proto::Encryption_TypeEnum encryption, std::function<R(proto::AddTrackRequest&)> populate) {
    proto::AddTrackRequest request;
    request.set_cid(cid);
    request.set_name(name);
    request.set_type(type);
    request.set_source(source);
    request.set_encryption(encryption);
    R result = populate(request);
    proto::TrackInfo info = co_await sendAddTrackRequest(std::move(request));
    co_return std::pair<proto::TrackInfo, R>(std::move(info), std::move(result));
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

  /// How many responses wait in the suspended response queue.
  std::size_t queuedResponseCount() const;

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
  struct State {
    ConnectionState connectionState = ConnectionState::disconnected;
    std::optional<ZentrelError> disconnectError;
    std::shared_ptr<WebSocket> socket;
    TaskHandle messageLoopTask;
    std::shared_ptr<const proto::JoinResponse> lastJoinResponse;
    std::int64_t rtt = 0;
    // Which connect the current session belongs to (0: none). Work started
    // for an earlier session (its message loop, its time-outs, its queued
    // responses) must not touch a later one.
    std::uint64_t session = 0;
    // Client ids of add-track requests waiting for their `track_published`.
    std::set<std::string> pendingTrackCids;
  };

  struct IncomingResponse {
    std::uint64_t session = 0;
    proto::SignalResponse response;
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

  static boost::asio::awaitable<void> messageLoop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WebSocket> socket,
                                                  std::uint64_t session);
  TaskHandle handleMessage(const WebSocketMessage& message, std::uint64_t session);
  static boost::asio::awaitable<void> enqueueResponse(std::shared_ptr<QueueActor<IncomingResponse>> queue,
                                                      IncomingResponse response, bool processWhenSuspended);
  static boost::asio::awaitable<void> processQueuedResponse(std::weak_ptr<SignalClient> weak,
                                                            IncomingResponse incoming);
  void processResponse(const IncomingResponse& incoming);

  boost::asio::awaitable<void> sendRequest(proto::SignalRequest request);
  static boost::asio::awaitable<void> processRequest(std::weak_ptr<SignalClient> weak, proto::SignalRequest request);
  std::shared_ptr<WebSocket> requireWebSocket() const;
  boost::asio::awaitable<proto::TrackInfo> sendAddTrackRequest(proto::AddTrackRequest request);

  void restartPingTimer();
  static boost::asio::awaitable<void> onPingIntervalTimer(std::weak_ptr<SignalClient> weak, std::uint64_t session);
  static boost::asio::awaitable<void> onPingTimeout(std::weak_ptr<SignalClient> weak, std::uint64_t session);
  boost::asio::awaitable<void> sendPing();
  void onReceivedPong(std::int64_t timestamp);
  void onReceivedPongResp(const proto::Pong& pong);

  void notify(DelegateBlock block);
  static boost::asio::awaitable<void> deliver(std::weak_ptr<SignalClient> weak,
                                              std::shared_ptr<AsyncSerialDelegate<SignalClientDelegate>> holder,
                                              DelegateBlock block);
  static boost::asio::awaitable<void> deliverTo(SignalClientDelegate& delegate, std::weak_ptr<SignalClient> weak,
                                                DelegateBlock block);

  const SerialQueue queue_;
  const std::shared_ptr<AsyncSerialDelegate<SignalClientDelegate>> delegate_;
  std::shared_ptr<QueueActor<proto::SignalRequest>> requestQueue_;
  std::shared_ptr<QueueActor<IncomingResponse>> responseQueue_;
  AsyncCompleter<SignalConnectResponse> connectResponseCompleter_;
  CompleterMapActor<proto::TrackInfo> addTrackCompleters_;
  const std::shared_ptr<AsyncTimer> pingIntervalTimer_;
  const std::shared_ptr<AsyncTimer> pingTimeoutTimer_;
  StateSync<State> state_;
};

}  // namespace zentrel
