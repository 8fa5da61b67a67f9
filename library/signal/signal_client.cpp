#include "signal/signal_client.h"

#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "protocol/signal_codec.h"
#include "signal/http_request.h"
#include "signal/platform_info.h"
#include "signal/redaction.h"
#include "signal/url.h"
#include "signal/utf8.h"

namespace zentrel {
namespace {

namespace asio = boost::asio;

constexpr double kJoinResponseTimeout = 7;
constexpr double kAddTrackTimeout = 10;
constexpr double kValidateTimeout = 5;

std::atomic<std::uint64_t> nextSession{1};

std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describeRequest(const proto::SignalRequest& request) {
  const auto* field = request.GetDescriptor()->FindFieldByNumber(request.message_case());
  return "SignalRequest(" + (field ? field->name() : std::string("none")) + ")";
}

std::string describeError(const std::optional<ZentrelError>& error) { return error ? error->what() : "nil"; }

bool isCancellation(std::exception_ptr error) { return isZentrelError(error, ZentrelErrorType::cancelled); }

proto::SessionDescription toProto(const SessionDescription& description) {
  auto word = SessionDescription::wireName(description.type);
  if (!word) throw ZentrelError(ZentrelErrorType::invalidParameter, "A rollback description cannot be sent");
  proto::SessionDescription out;
  out.set_type(std::string(*word));
  out.set_sdp(description.sdp);
  return out;
}

std::optional<SessionDescription> fromProto(const proto::SessionDescription& description) {
  auto type = SessionDescription::typeFromWireName(description.type());
  if (!type) return std::nullopt;
  return SessionDescription{*type, description.sdp()};
}

template <class T>
std::vector<T> toVector(const google::protobuf::RepeatedPtrField<T>& field) {
  return std::vector<T>(field.begin(), field.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

SignalClient::SignalClient()
    : queue_(Executors::makeSerialQueue("ZentrelSDK.signalClient")),
      delegate_(std::make_shared<AsyncSerialDelegate<SignalClientDelegate>>()),
      connectResponseCompleter_("Join response", kJoinResponseTimeout),
      addTrackCompleters_("Completers for add track", kAddTrackTimeout),
      pingIntervalTimer_(AsyncTimer::create(1)),
      pingTimeoutTimer_(AsyncTimer::create(1)),
      state_(State{}) {}

std::shared_ptr<SignalClient> SignalClient::create() {
  std::shared_ptr<SignalClient> client(new SignalClient());
  std::weak_ptr<SignalClient> weak = client;

  auto processRequest = [weak](proto::SignalRequest request) {
    return SignalClient::processRequest(weak, std::move(request));
  };
  client->requestQueue_ = QueueActor<proto::SignalRequest>::create(std::move(processRequest));

  auto processResponse = [weak](IncomingResponse incoming) {
    return SignalClient::processQueuedResponse(weak, std::move(incoming));
  };
  client->responseQueue_ = QueueActor<IncomingResponse>::create(std::move(processResponse));

  // Runs under the state lock: it only posts the notification, and holds no
  // strong reference (dropping the last one here would destroy the client
  // inside its own lock).
  client->state_.setOnDidMutate([weak, executor = client->queue_.executor, holder = client->delegate_](
                                    const State& newState, const State& oldState) {
    if (newState.connectionState == oldState.connectionState) return;
    const ConnectionState state = newState.connectionState;
    const ConnectionState old = oldState.connectionState;
    ZT_LOG_OBJ(LogLevel::debug, "SignalClient", std::string(toString(old)) + " -> " + std::string(toString(state)));
    std::optional<ZentrelError> error = newState.disconnectError;
    DelegateBlock block = [state, old, error](SignalClientDelegate& delegate, SignalClient& client) {
      return delegate.signalClientDidUpdateConnectionStateOldStateDisconnectError(client, state, old, error);
    };
    spawnTaskOn(executor, deliver(weak, holder, std::move(block)));
  });
  return client;
}

SignalClient::~SignalClient() {
  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  State last = state_.copy();
  last.messageLoopTask.cancel();
  if (last.socket) last.socket->close();
}

void SignalClient::setDelegate(std::weak_ptr<SignalClientDelegate> delegate) {
  delegate_->setDelegate(std::move(delegate));
}

// ---------------------------------------------------------------------------
// URL

std::string SignalClient::buildUrl(const std::string& url, const std::string& token,
                                   const SignalConnectOptions& options, std::optional<ReconnectMode> reconnectMode,
                                   const std::optional<std::string>& participantSid, bool adaptiveStream, bool validate,
                                   bool forceSecure) {
  std::optional<Url> components = Url::parse(url);
  if (!components) throw ZentrelError(ZentrelErrorType::failedToParseUrl);

  const bool secure = components->scheme == "https" || components->scheme == "wss" || forceSecure;
  if (validate) {
    components->scheme = secure ? "https" : "http";
  } else {
    components->scheme = secure ? "wss" : "ws";
  }

  std::vector<std::string> segments;
  const std::string& path = components->path;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const bool endsWithSlash = !path.empty() && path.back() == '/';
  if (!endsWithSlash && !segments.empty() && (segments.back() == "rtc" || segments.back() == "validate")) {
    segments.pop_back();
  }
  segments.emplace_back("rtc");
  if (validate) segments.emplace_back("validate");
  std::string newPath;
  for (const auto& segment : segments) newPath += "/" + segment;
  components->path = newPath;

  std::vector<std::pair<std::string, std::string>> items;
  items.emplace_back("access_token", token);
  items.emplace_back("protocol", std::to_string(options.protocolVersion));
  items.emplace_back("sdk", "cpp");
  items.emplace_back("version", std::string(ZentrelSDK::version));
  items.emplace_back("os", PlatformInfo::osName());
  items.emplace_back("os_version", PlatformInfo::osVersion());
  if (auto model = PlatformInfo::deviceModel()) items.emplace_back("device_model", *model);
  if (auto network = PlatformInfo::networkType()) items.emplace_back("network", *network);
  if (reconnectMode == ReconnectMode::quick) {
    items.emplace_back("reconnect", "1");
    if (participantSid) items.emplace_back("sid", *participantSid);
  }
  items.emplace_back("auto_subscribe", options.autoSubscribe ? "1" : "0");
  items.emplace_back("adaptive_stream", adaptiveStream ? "1" : "0");
  components->setQueryItems(items);

  std::string composed = components->toString();
  if (!Url::parse(composed)) throw ZentrelError(ZentrelErrorType::failedToParseUrl);
  return composed;
}

// ---------------------------------------------------------------------------
// Connection

asio::awaitable<SignalConnectResponse> SignalClient::connect(std::string url, std::string token,
                                                             std::optional<SignalConnectOptions> options,
                                                             std::optional<ReconnectMode> reconnectMode,
                                                             std::optional<std::string> participantSid,
                                                             bool adaptiveStream) {
  // Runs on the caller's executor: the client's state is guarded by its
  // lock and by the session number, so overlapping calls stay apart.
  std::shared_ptr<SignalClient> self = shared_from_this();
  std::exception_ptr failure;
  std::optional<SignalConnectResponse> response;
  try {
    SignalConnectResponse result =
        co_await self->connectSession(std::move(url), std::move(token), options.value_or(SignalConnectOptions{}),
                                      reconnectMode, std::move(participantSid), adaptiveStream);
    response = std::move(result);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

asio::awaitable<SignalConnectResponse> SignalClient::connectSession(std::string url, std::string token,
                                                                    SignalConnectOptions options,
                                                                    std::optional<ReconnectMode> reconnectMode,
                                                                    std::optional<std::string> participantSid,
                                                                    bool adaptiveStream) {
  cleanUpSession(std::nullopt, std::nullopt);
  if (reconnectMode)
    ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "[Connect] mode: " + std::string(toString(*reconnectMode)));

  const std::string connectUrl = buildUrl(url, token, options, reconnectMode, participantSid, adaptiveStream);
  // The URL carries the access token: it is never written out as it is.
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient",
             (reconnectMode ? "[Connect] with url: " : "Connecting with url: ") + Redaction::url(connectUrl));

  const std::uint64_t session = nextSession.fetch_add(1);
  state_.mutate([&](State& s) {
    s.connectionState = reconnectMode ? ConnectionState::reconnecting : ConnectionState::connecting;
    s.session = session;
  });

  std::exception_ptr failure;
  std::optional<SignalConnectResponse> response;
  try {
    std::shared_ptr<WebSocket> socket = co_await WebSocket::connect(connectUrl, options.socketConnectTimeoutInterval);
    TaskHandle loop = spawnTask(messageLoop(weak_from_this(), socket, session));
    const bool current = state_.mutate([&](State& s) {
      if (s.session != session) return false;
      s.messageLoopTask = loop;
      return true;
    });
    // A clean-up while the socket was opening ended this attempt.
    if (!current) {
      loop.cancel();
      throw ZentrelError(ZentrelErrorType::cancelled);
    }
    SignalConnectResponse result = co_await connectResponseCompleter_.wait();
    co_await checkCancellation();
    const bool connected = state_.mutate([&](State& s) {
      if (s.session != session) return false;
      s.socket = socket;
      s.connectionState = ConnectionState::connected;
      return true;
    });
    if (!connected) throw ZentrelError(ZentrelErrorType::cancelled);
    response = std::move(result);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (response) co_return std::move(*response);

  cleanUpSession(ZentrelError::from(failure), session);
  if (isCancellation(failure) || reconnectMode) std::rethrow_exception(failure);
  co_await validate(connectUrl, token, options, participantSid, adaptiveStream);
  throw ZentrelError(ZentrelErrorType::unknown);  // validate always throws
}

asio::awaitable<void> SignalClient::validate(const std::string& connectUrl, const std::string& token,
                                             const SignalConnectOptions& options,
                                             const std::optional<std::string>& participantSid, bool adaptiveStream) {
  const std::string validateUrl =
      buildUrl(connectUrl, token, options, std::nullopt, participantSid, adaptiveStream, /*validate=*/true);
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Validating with url: " + Redaction::url(validateUrl) + "...");
  std::string body = co_await HttpRequest::getString(validateUrl, kValidateTimeout);
  if (!isValidUtf8(body)) throw ZentrelError(ZentrelErrorType::failedToConvertData, "Failed to convert string");
  // The server's text is shown to people: keep the token out of it.
  body = Redaction::secret(body, token);
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Validate response: " + body);
  throw ZentrelError(ZentrelErrorType::network, "Validation response: \"" + body + "\"");
}

void SignalClient::cleanUp(std::optional<ZentrelError> error) { cleanUpSession(std::move(error), std::nullopt); }

void SignalClient::cleanUpSession(std::optional<ZentrelError> error, std::optional<std::uint64_t> onlySession) {
  TaskHandle loop;
  std::shared_ptr<WebSocket> socket;
  const bool proceed = state_.mutate([&](State& s) {
    if (onlySession && s.session != *onlySession) return false;
    loop = std::exchange(s.messageLoopTask, TaskHandle());
    socket = std::exchange(s.socket, nullptr);
    s.lastJoinResponse.reset();
    return true;
  });
  if (!proceed) return;
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "withError: " + describeError(error));

  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  loop.cancel();
  if (socket) socket->close();

  connectResponseCompleter_.reset();
  addTrackCompleters_.reset();
  requestQueue_->clear();
  responseQueue_->clear();

  state_.mutate([&](State& s) {
    s.pendingTrackCids.clear();
    s.session = 0;
    s.connectionState = ConnectionState::disconnected;
    s.disconnectError = std::move(error);
  });
}

bool SignalClient::isCurrentSession(std::uint64_t session) const {
  return session != 0 && state_.get(&State::session) == session;
}

asio::awaitable<void> SignalClient::resumeQueues() {
  std::shared_ptr<QueueActor<IncomingResponse>> responses = responseQueue_;
  std::shared_ptr<QueueActor<proto::SignalRequest>> requests = requestQueue_;
  co_await responses->resume();
  co_await requests->resume();
}

// ---------------------------------------------------------------------------
// Incoming messages

asio::awaitable<void> SignalClient::messageLoop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WebSocket> socket,
                                                std::uint64_t session) {
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Did enter WebSocket message loop...");
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<WebSocketMessage> message = co_await socket->next();
      if (!message) break;
      auto self = weak.lock();
      if (!self) co_return;
      self->handleMessage(*message, session);
    }
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (!failure) co_return;
  // Cancelled by a clean-up: that clean-up has already ended the session.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellationRequested(cancellation)) co_return;
  if (auto self = weak.lock()) self->cleanUpSession(ZentrelError::from(failure), session);
}

std::optional<proto::SignalResponse> SignalClient::decodeMessage(const WebSocketMessage& message) {
  try {
    if (message.type == WebSocketMessage::Type::binary) return SignalCodec::decodeSignalResponse(message.data);
    return SignalCodec::decodeSignalResponseJson(message.data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TaskHandle SignalClient::onWebSocketMessage(const WebSocketMessage& message) {
  return handleMessage(message, state_.get(&State::session));
}

TaskHandle SignalClient::handleMessage(const WebSocketMessage& message, std::uint64_t session) {
  std::optional<proto::SignalResponse> response = decodeMessage(message);
  if (!response) {
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "Failed to decode SignalResponse");
    return {};
  }
  const auto kind = response->message_case();
  const bool always = kind == proto::SignalResponse::kJoin || kind == proto::SignalResponse::kLeave ||
                      kind == proto::SignalResponse::kReconnect;
  // One task per message on the client's queue: they start in arrival order
  // and each hands its response over before it first suspends.
  return spawnTaskOn(queue_.executor,
                     enqueueResponse(responseQueue_, IncomingResponse{session, std::move(*response)}, always));
}

asio::awaitable<void> SignalClient::enqueueResponse(std::shared_ptr<QueueActor<IncomingResponse>> queue,
                                                    IncomingResponse response, bool processWhenSuspended) {
  co_await queue->process(std::move(response), processWhenSuspended);
}

asio::awaitable<void> SignalClient::processQueuedResponse(std::weak_ptr<SignalClient> weak, IncomingResponse incoming) {
  if (auto self = weak.lock()) self->processResponse(incoming);
  co_return;
}

std::size_t SignalClient::queuedResponseCount() const { return responseQueue_->count(); }

void SignalClient::processResponse(const IncomingResponse& incoming) {
  const State state = state_.copy();
  if (state.connectionState == ConnectionState::disconnected) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "connectionState is .disconnected");
    return;
  }
  if (incoming.session != state.session) {
    ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Dropping a response of an earlier session");
    return;
  }
  const proto::SignalResponse& response = incoming.response;
  using R = proto::SignalResponse;
  switch (response.message_case()) {
    case R::MESSAGE_NOT_SET:
      ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "Failed to decode SignalResponse");
      return;
    case R::kJoin: {
      auto join = std::make_shared<const proto::JoinResponse>(response.join());
      state_.mutate([&](State& s) { s.lastJoinResponse = join; });
      SignalConnectResponse connectResponse(std::in_place_index<0>, *join);
      notify([connectResponse](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveConnectResponse(c, connectResponse);
      });
      connectResponseCompleter_.resume(connectResponse);
      restartPingTimer();
      return;
    }
    case R::kReconnect: {
      SignalConnectResponse connectResponse(std::in_place_index<1>, response.reconnect());
      notify([connectResponse](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveConnectResponse(c, connectResponse);
      });
      connectResponseCompleter_.resume(connectResponse);
      restartPingTimer();
      return;
    }
    case R::kTrackPublished: {
      const std::string& cid = response.track_published().cid();
      ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "[publish] resolving completer for cid: " + cid);
      // Only requests of ours are answered: a server cannot make the client
      // keep results for client ids it never asked about.
      const bool pending = state_.read([&](const State& s) { return s.pendingTrackCids.count(cid) > 0; });
      if (pending) addTrackCompleters_.resume(cid, response.track_published().track());
      return;
    }
    case R::kTrickle: {
      IceCandidate candidate;
      try {
        candidate = IceCandidate::fromJsonString(response.trickle().candidateinit());
      } catch (const std::exception&) {
        return;
      }
      const proto::SignalTarget target = response.trickle().target();
      notify([candidate, target](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveIceCandidateTarget(c, candidate, target);
      });
      return;
    }
    case R::kPong:
      onReceivedPong(response.pong());
      return;
    case R::kPongResp:
      onReceivedPongResp(response.pong_resp());
      return;
    case R::kSubscriptionResponse:
      ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Received subscriptionResponse message");
      return;
    case R::kRequestResponse:
      ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Received requestResponse message");
      return;
    case R::kAnswer:
    case R::kOffer: {
      const bool isAnswer = response.message_case() == R::kAnswer;
      std::optional<SessionDescription> description = fromProto(isAnswer ? response.answer() : response.offer());
      if (!description) {
        ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "Dropping a session description of unknown type");
        return;
      }
      SessionDescription value = std::move(*description);
      if (isAnswer) {
        notify([value](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidReceiveAnswer(c, value); });
      } else {
        notify([value](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidReceiveOffer(c, value); });
      }
      return;
    }
    case R::kUpdate: {
      auto participants = toVector(response.update().participants());
      notify([participants](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateParticipants(c, participants);
      });
      return;
    }
    case R::kRoomUpdate: {
      proto::Room room = response.room_update().room();
      notify([room](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidUpdateRoom(c, room); });
      return;
    }
    case R::kSpeakersChanged: {
      auto speakers = toVector(response.speakers_changed().speakers());
      notify([speakers](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSpeakers(c, speakers);
      });
      return;
    }
    case R::kConnectionQuality: {
      auto updates = toVector(response.connection_quality().updates());
      notify([updates](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateConnectionQuality(c, updates);
      });
      return;
    }
    case R::kMute: {
      std::string sid = response.mute().sid();
      const bool muted = response.mute().muted();
      notify([sid, muted](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateRemoteMuteMuted(c, sid, muted);
      });
      return;
    }
    case R::kStreamStateUpdate: {
      auto states = toVector(response.stream_state_update().stream_states());
      notify([states](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateTrackStreamStates(c, states);
      });
      return;
    }
    case R::kSubscribedQualityUpdate: {
      const auto& update = response.subscribed_quality_update();
      auto codecs = toVector(update.subscribed_codecs());
      auto qualities = toVector(update.subscribed_qualities());
      std::string sid = update.track_sid();
      notify([codecs, qualities, sid](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(c, codecs, qualities, sid);
      });
      return;
    }
    case R::kSubscriptionPermissionUpdate: {
      proto::SubscriptionPermissionUpdate update = response.subscription_permission_update();
      notify([update](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSubscriptionPermission(c, update);
      });
      return;
    }
    case R::kRefreshToken: {
      std::string token = response.refresh_token();
      notify([token](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidUpdateToken(c, token); });
      return;
    }
    case R::kTrackUnpublished: {
      proto::TrackUnpublishedResponse unpublished = response.track_unpublished();
      notify([unpublished](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUnpublishLocalTrack(c, unpublished);
      });
      return;
    }
    case R::kLeave: {
      const bool canReconnect = response.leave().can_reconnect();
      const proto::DisconnectReason reason = response.leave().reason();
      notify([canReconnect, reason](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveLeaveReason(c, canReconnect, reason);
      });
      return;
    }
    case R::kTrackSubscribed: {
      std::string sid = response.track_subscribed().track_sid();
      notify([sid](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidSubscribeTrack(c, sid); });
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Delegate

void SignalClient::notify(DelegateBlock block) {
  // Every notification starts on the client's queue in the order raised, and
  // the delegate holder runs them one after another in that order.
  spawnTaskOn(queue_.executor, deliver(weak_from_this(), delegate_, std::move(block)));
}

asio::awaitable<void> SignalClient::deliver(std::weak_ptr<SignalClient> weak,
                                            std::shared_ptr<AsyncSerialDelegate<SignalClientDelegate>> holder,
                                            DelegateBlock block) {
  if (weak.expired()) co_return;
  // Only a weak reference waits in the delegate queue: notifications queued
  // behind a slow delegate call must never keep an ended client alive.
  auto step = [weak, block = std::move(block)](SignalClientDelegate& delegate) {
    return deliverTo(delegate, weak, block);
  };
  co_await holder->notify(std::move(step));
}

asio::awaitable<void> SignalClient::deliverTo(SignalClientDelegate& delegate, std::weak_ptr<SignalClient> weak,
                                              DelegateBlock block) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await block(delegate, *self);
}

// ---------------------------------------------------------------------------
// Requests

asio::awaitable<void> SignalClient::sendRequest(proto::SignalRequest request) {
  if (state_.get(&State::connectionState) == ConnectionState::disconnected) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "connectionState is .disconnected");
    throw ZentrelError(ZentrelErrorType::invalidState, "connectionState is .disconnected");
  }
  using Q = proto::SignalRequest;
  const auto kind = request.message_case();
  // Negotiation and session messages are only meaningful for the session
  // they were made in: while the queue is suspended they are dropped.
  const bool holdWhileSuspended = !(kind == Q::kOffer || kind == Q::kAnswer || kind == Q::kTrickle ||
                                    kind == Q::kLeave || kind == Q::kSyncState || kind == Q::kSimulate);
  std::shared_ptr<QueueActor<proto::SignalRequest>> queue = requestQueue_;
  co_await queue->process(std::move(request), false, holdWhileSuspended);
}

asio::awaitable<void> SignalClient::processRequest(std::weak_ptr<SignalClient> weak, proto::SignalRequest request) {
  auto self = weak.lock();
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    std::string data;
    try {
      data = SignalCodec::encode(request);
    } catch (...) {
      ZT_LOG_OBJ(LogLevel::error, "SignalClient", "Could not serialize request data");
      throw ZentrelError(ZentrelErrorType::failedToConvertData, "Failed to convert data");
    }
    std::shared_ptr<WebSocket> socket = self->requireWebSocket();
    co_await socket->send(std::move(data));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const auto error = ZentrelError::from(failure);
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient",
               "Failed to send queued request " + describeRequest(request) + " with error: " + describeError(error));
  }
}

std::shared_ptr<WebSocket> SignalClient::requireWebSocket() const {
  std::shared_ptr<WebSocket> socket = state_.get(&State::socket);
  if (!socket) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "WebSocket is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "WebSocket is nil");
  }
  return socket;
}

asio::awaitable<void> SignalClient::sendOffer(SessionDescription offer) {
  proto::SignalRequest request;
  *request.mutable_offer() = toProto(offer);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendAnswer(SessionDescription answer) {
  proto::SignalRequest request;
  *request.mutable_answer() = toProto(answer);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendCandidate(IceCandidate candidate, proto::SignalTarget target) {
  proto::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidateinit(candidate.toJsonString());
  trickle->set_target(target);
  trickle->set_final(false);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendMuteTrack(std::string trackSid, bool muted) {
  proto::SignalRequest request;
  request.mutable_mute()->set_sid(trackSid);
  request.mutable_mute()->set_muted(muted);
  co_await sendRequest(std::move(request));
}

asio::awaitable<proto::TrackInfo> SignalClient::sendAddTrackRequest(proto::AddTrackRequest addTrack) {
  const std::string cid = addTrack.cid();
  std::shared_ptr<AsyncCompleter<proto::TrackInfo>> completer = addTrackCompleters_.completer(cid);
  // A track published again under the same client id must not get the
  // answer of its earlier publication.
  completer->reset();
  state_.mutate([&](State& s) { s.pendingTrackCids.insert(cid); });
  proto::SignalRequest request;
  *request.mutable_add_track() = std::move(addTrack);
  std::exception_ptr failure;
  std::optional<proto::TrackInfo> info;
  try {
    co_await sendRequest(std::move(request));
    proto::TrackInfo published = co_await completer->wait();
    info = std::move(published);
  } catch (...) {
    failure = std::current_exception();
  }
  state_.mutate([&](State& s) { s.pendingTrackCids.erase(cid); });
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*info);
}

asio::awaitable<void> SignalClient::sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                           bool subscribe) {
  proto::SignalRequest request;
  auto* subscription = request.mutable_subscription();
  subscription->add_track_sids(trackSid);
  subscription->set_subscribe(subscribe);
  auto* tracks = subscription->add_participant_tracks();
  tracks->set_participant_sid(participantSid);
  tracks->add_track_sids(trackSid);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendUpdateTrackSettings(std::string trackSid, bool isEnabled, std::int32_t width,
                                                            std::int32_t height, proto::VideoQuality quality,
                                                            std::uint32_t preferredFPS) {
  proto::SignalRequest request;
  auto* settings = request.mutable_track_setting();
  settings->add_track_sids(trackSid);
  settings->set_disabled(!isEnabled);
  settings->set_width(static_cast<std::uint32_t>(std::max<std::int32_t>(width, 0)));
  settings->set_height(static_cast<std::uint32_t>(std::max<std::int32_t>(height, 0)));
  settings->set_quality(quality);
  settings->set_fps(preferredFPS);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendUpdateVideoLayers(std::string trackSid, std::vector<proto::VideoLayer> layers) {
  proto::SignalRequest request;
  auto* update = request.mutable_update_layers();
  update->set_track_sid(trackSid);
  for (auto& layer : layers) *update->add_layers() = std::move(layer);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendUpdateSubscriptionPermission(
    bool allParticipants, std::vector<ParticipantTrackPermission> permissions) {
  proto::SignalRequest request;
  auto* permission = request.mutable_subscription_permission();
  permission->set_all_participants(allParticipants);
  for (const auto& entry : permissions) {
    auto* track = permission->add_track_permissions();
    track->set_participant_sid(entry.participantSid);
    track->set_all_tracks(entry.allTracksAllowed);
    for (const auto& sid : entry.allowedTrackSids) track->add_track_sids(sid);
  }
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendUpdateParticipant(
    std::optional<std::string> name, std::optional<std::string> metadata,
    std::optional<std::map<std::string, std::string>> attributes) {
  proto::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_metadata(metadata.value_or(""));
  update->set_name(name.value_or(""));
  if (attributes) {
    for (const auto& [key, value] : *attributes) (*update->mutable_attributes())[key] = value;
  }
  update->set_request_id(0);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendUpdateLocalAudioTrack(std::string trackSid,
                                                              std::vector<proto::AudioTrackFeature> features) {
  proto::SignalRequest request;
  auto* update = request.mutable_update_audio_track();
  update->set_track_sid(trackSid);
  for (auto feature : features) update->add_features(feature);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendSyncState(std::optional<SessionDescription> answer,
                                                  std::optional<SessionDescription> offer,
                                                  proto::UpdateSubscription subscription,
                                                  std::vector<proto::TrackPublishedResponse> publishTracks,
                                                  std::vector<proto::DataChannelInfo> dataChannels) {
  proto::SignalRequest request;
  auto* sync = request.mutable_sync_state();
  if (answer) *sync->mutable_answer() = toProto(*answer);
  if (offer) *sync->mutable_offer() = toProto(*offer);
  *sync->mutable_subscription() = std::move(subscription);
  for (auto& track : publishTracks) *sync->add_publish_tracks() = std::move(track);
  for (auto& channel : dataChannels) *sync->add_data_channels() = std::move(channel);
  co_await sendRequest(std::move(request));
}

asio::awaitable<void> SignalClient::sendSimulate(SimulateScenario scenario) {
  proto::SignalRequest request;
  auto* simulate = request.mutable_simulate();
  bool endSession = false;
  using K = SimulateScenario::Kind;
  switch (scenario.kind) {
    case K::speakerUpdate:
      if (scenario.seconds < std::numeric_limits<std::int32_t>::min() ||
          scenario.seconds > std::numeric_limits<std::int32_t>::max()) {
        throw ZentrelError(ZentrelErrorType::invalidParameter, "Speaker update delay out of range");
      }
      simulate->set_speaker_update(static_cast<std::int32_t>(scenario.seconds));
      break;
    case K::nodeFailure:
      simulate->set_node_failure(true);
      break;
    case K::migration:
      simulate->set_migration(true);
      break;
    case K::serverLeave:
      simulate->set_server_leave(true);
      break;
    case K::forceTCP:
      simulate->set_switch_candidate_protocol(proto::TCP);
      endSession = true;
      break;
    case K::forceTLS:
      simulate->set_switch_candidate_protocol(proto::TLS);
      endSession = true;
      break;
    case K::quickReconnect:
    case K::fullReconnect:
      break;
  }
  co_await sendRequest(std::move(request));
  if (endSession) {
    auto post = [](std::weak_ptr<SignalClient> weak) -> asio::awaitable<void> {
      if (auto self = weak.lock()) self->cleanUp(std::nullopt);
      co_return;
    };
    spawnTaskOn(queue_.executor, post(weak_from_this()));
  }
}

asio::awaitable<void> SignalClient::sendLeave() {
  proto::SignalRequest request;
  auto* leave = request.mutable_leave();
  leave->set_can_reconnect(false);
  leave->set_reason(proto::CLIENT_INITIATED);
  leave->set_action(proto::LeaveRequest::DISCONNECT);
  co_await sendRequest(std::move(request));
}

// ---------------------------------------------------------------------------
// Keep-alive

void SignalClient::restartPingTimer() {
  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  const State state = state_.copy();
  const auto& join = state.lastJoinResponse;
  if (!join || join->ping_timeout() < 1 || join->ping_interval() < 1) return;
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient",
             "ping/pong starting with interval: " + std::to_string(join->ping_interval()) +
                 ", timeout: " + std::to_string(join->ping_timeout()));
  std::weak_ptr<SignalClient> weak = weak_from_this();
  const std::uint64_t session = state.session;
  pingIntervalTimer_->setTimerInterval(join->ping_interval());
  pingIntervalTimer_->setTimerBlock([weak, session] { return onPingIntervalTimer(weak, session); });
  pingIntervalTimer_->restart();
}

asio::awaitable<void> SignalClient::onPingIntervalTimer(std::weak_ptr<SignalClient> weak, std::uint64_t session) {
  auto self = weak.lock();
  if (!self) co_return;
  std::shared_ptr<const proto::JoinResponse> join = self->state_.get(&State::lastJoinResponse);
  if (!join) co_return;
  ZT_LOG_OBJ(LogLevel::trace, "SignalClient", "ping/pong sending ping...");
  co_await self->sendPing();
  self->pingTimeoutTimer_->setTimerInterval(join->ping_timeout());
  self->pingTimeoutTimer_->setTimerBlock([weak, session] { return onPingTimeout(weak, session); });
  // The time-out runs from the first unanswered ping: restarting it on every
  // ping would push it out for ever whenever the interval is shorter.
  self->pingTimeoutTimer_->startIfStopped();
}

asio::awaitable<void> SignalClient::onPingTimeout(std::weak_ptr<SignalClient> weak, std::uint64_t session) {
  auto self = weak.lock();
  if (!self || !self->isCurrentSession(session)) co_return;
  ZT_LOG_OBJ(LogLevel::error, "SignalClient", "ping/pong timed out");
  self->cleanUpSession(ZentrelError(ZentrelErrorType::serverPingTimedOut), session);
}

asio::awaitable<void> SignalClient::sendPing() {
  const std::int64_t timestamp = nowMilliseconds();
  const std::int64_t rtt = state_.get(&State::rtt);
  ZT_LOG_OBJ(
      LogLevel::debug, "SignalClient",
      "Sending ping with timestamp: " + std::to_string(timestamp) + "ms, reporting RTT: " + std::to_string(rtt) + "ms");
  proto::SignalRequest ping;
  ping.set_ping(timestamp);
  co_await sendRequest(std::move(ping));
  proto::SignalRequest pingReq;
  pingReq.mutable_ping_req()->set_timestamp(timestamp);
  pingReq.mutable_ping_req()->set_rtt(rtt);
  co_await sendRequest(std::move(pingReq));
}

void SignalClient::onReceivedPong(std::int64_t) {
  ZT_LOG_OBJ(LogLevel::trace, "SignalClient", "ping/pong received pong from server");
  pingTimeoutTimer_->cancel();
}

void SignalClient::onReceivedPongResp(const proto::Pong& pong) {
  std::int64_t rtt = 0;
  // The echoed timestamp comes from the network: never let it overflow.
  if (__builtin_sub_overflow(nowMilliseconds(), pong.last_ping_timestamp(), &rtt)) {
    rtt = pong.last_ping_timestamp() < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
  }
  state_.mutate([&](State& s) { s.rtt = rtt; });
  ZT_LOG_OBJ(LogLevel::trace, "SignalClient",
             "ping/pong received pongResp from server with RTT: " + std::to_string(rtt) + "ms");
  pingTimeoutTimer_->cancel();
}

// ---------------------------------------------------------------------------
// State

ConnectionState SignalClient::connectionState() const { return state_.get(&State::connectionState); }

std::optional<ZentrelError> SignalClient::disconnectError() const { return state_.get(&State::disconnectError); }

std::int64_t SignalClient::rtt() const { return state_.get(&State::rtt); }

std::optional<proto::JoinResponse> SignalClient::lastJoinResponse() const {
  auto join = state_.get(&State::lastJoinResponse);
  if (!join) return std::nullopt;
  return *join;
}

}  // namespace zentrel
