/*
 * Keeps a signalling session with a server over a WebSocket: it opens the socket, waits for the
 * join or reconnect answer, carries requests out and responses in, and watches the link with
 * pings. Session state belongs to one serial queue, and a published snapshot serves readers on
 * other threads. Incoming messages are decoded into a bounded mailbox, from which one worker
 * updates state, settles waiting requests and posts delegate calls. Outgoing requests pass through
 * a queue actor to the current socket. Connection attempts are numbered, so late callbacks of an
 * ended session can be told apart. After connecting, `resumeQueues` must run before ordinary
 * responses are handled.
 */
#include "signal/signal_client.h"

#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include <algorithm>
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
#include "support/run_on.h"

namespace zentrel {
namespace {

namespace asio = boost::asio;

// Seconds. Bounds the wait for the join or reconnect answer once the socket is open; when it runs
// out on a first connect, `connectSession` goes on to ask the server's validation for a reason.
constexpr double kJoinResponseTimeout = 7;
// Seconds a track publication waits for the `track_published` answer that carries its client id.
constexpr double kAddTrackTimeout = 10;
// Seconds allowed for the HTTP request that `validate` makes.
constexpr double kValidateTimeout = 5;
// How long a participant update waits for the server's answer before it
// counts as accepted (a server may answer nothing).
constexpr double kRequestResponseTimeout = 5;
// What a held response costs against the mailbox's bound.
constexpr std::size_t kPerMessageOverhead = 64;

// Shared by all clients of the process and starting at 1, so two attempts do not get the same
// number and 0 stays free to mean "no session".
std::atomic<std::uint64_t> nextSession{1};

// Wall-clock milliseconds. The ping timestamp and the round-trip calculation both read this clock,
// so an echoed timestamp can be subtracted from a later reading directly.
std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names a request by its oneof field for log lines, without its contents. The oneof's case value
// is the field number, so the descriptor lookup finds the name; an unset request has case 0, finds
// no field and reads "SignalRequest(none)".
std::string describeRequest(const proto::SignalRequest& request) {
  const auto* field = request.GetDescriptor()->FindFieldByNumber(request.message_case());
  return "SignalRequest(" + (field ? field->name() : std::string("none")) + ")";
}

std::string describeError(const std::optional<ZentrelError>& error) { return error ? error->what() : "nil"; }

bool isCancellation(std::exception_ptr error) { return isZentrelError(error, ZentrelErrorType::cancelled); }

// Throws for `rollback`, which has no wire word. The senders convert before they queue anything,
// so such a description fails at the caller and leaves no half-built request behind.
proto::SessionDescription toProto(const SessionDescription& description) {
  auto word = SessionDescription::wireName(description.type);
  if (!word) throw ZentrelError(ZentrelErrorType::invalidParameter, "A rollback description cannot be sent");
  proto::SessionDescription out;
  out.set_type(std::string(*word));
  out.set_sdp(description.sdp);
  return out;
}

// None when the server uses a type word this client does not know; `processResponse` then drops
// the description instead of guessing a type.
std::optional<SessionDescription> fromProto(const proto::SessionDescription& description) {
  auto type = SessionDescription::typeFromWireName(description.type());
  if (!type) return std::nullopt;
  return SessionDescription{*type, description.sdp()};
}

// Copies the elements out, because the delegate blocks that capture them run after the response
// they came from has been destroyed.
template <class T>
std::vector<T> toVector(const google::protobuf::RepeatedPtrField<T>& field) {
  return std::vector<T>(field.begin(), field.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

SignalClient::SignalClient()
    : queue_(Executors::makeSerialQueue("ZentrelSDK.signalClient")),
      delegate_(std::make_shared<AsyncSerialDelegate<SignalClientDelegate>>(kDelegateQueueCapacity)),
      inbox_(std::make_shared<Inbox>()),
      connectResponseCompleter_("Join response", kJoinResponseTimeout),
      addTrackCompleters_("Completers for add track", kAddTrackTimeout),
      requestResponseCompleters_("Completers for request response", kRequestResponseTimeout),
      pingIntervalTimer_(AsyncTimer::create(1)),
      pingTimeoutTimer_(AsyncTimer::create(1)),
      snapshot_(Snapshot{}) {}

// The request handler and the response worker need a weak pointer to the client, which exists only
// once a `shared_ptr` owns it, so both are set up here and not in the constructor.
std::shared_ptr<SignalClient> SignalClient::create() {
  std::shared_ptr<SignalClient> client(new SignalClient());
  std::weak_ptr<SignalClient> weak = client;

  // Weak on purpose: the client owns the request queue and the queue owns this handler, so a
  // strong capture would form a cycle and the client would never be destroyed.
  auto processRequest = [weak](proto::SignalRequest request) {
    return SignalClient::processRequest(weak, std::move(request));
  };
  client->requestQueue_ = QueueActor<proto::SignalRequest>::create(std::move(processRequest), client->queue_.executor);

  // The one consumer of the mailbox. It gets the mailbox itself and only a weak client, so it can
  // wait for input without keeping the client alive.
  spawnTaskOn(client->queue_.executor, responseWorker(weak, client->inbox_));
  return client;
}

// Closing the mailbox is what ends the response worker, which would otherwise wait in `receive`
// for ever. It also releases a socket reader that waits for room there.
SignalClient::~SignalClient() {
  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  inbox_->box.close();
  if (socket_) socket_->close();
}

// ---------------------------------------------------------------------------
// The client's queue

bool SignalClient::isOnQueue() const { return Executors::isRunningIn(queue_.executor); }

template <class T>
asio::awaitable<T> SignalClient::onQueue(asio::awaitable<T> body) {
  // Always a hop, even from the queue's own thread: a coroutine of another
  // executor may be running inline inside one of the queue's handlers, and
  // would resume elsewhere after its first wait.
  co_return co_await runOn(queue_.executor, std::move(body));
}

// Runs `block` with exclusive access to the queue's state. On the queue it has finished when this
// returns; from elsewhere it runs later, and not at all if the client is destroyed first. Callers
// must therefore not count on its effects being visible on return.
void SignalClient::dispatch(std::function<void(SignalClient&)> block) {
  // A plain block never waits, so running it inside one of the queue's
  // handlers keeps the queue's exclusion.
  if (isOnQueue()) {
    // The caller is already using the client here, so no strong pointer is taken; the posted form
    // below has to lock one.
    block(*this);
    return;
  }
  asio::post(queue_.executor, [weak = weak_from_this(), block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

// Copies the queue-owned fields into the snapshot that the public getters read from any thread. A
// change to one of these fields stays invisible outside the queue until this runs, so code that
// changes them must end with a call to it.
void SignalClient::publish() {
  snapshot_.mutate([&](Snapshot& s) {
    s.connectionState = connectionState_;
    s.disconnectError = disconnectError_;
    s.lastJoinResponse = lastJoinResponse_;
    s.rtt = rtt_;
    s.pongs = pongs_;
  });
}

void SignalClient::setConnectionState(ConnectionState state, std::optional<ZentrelError> error) {
  // Publishing comes before the equality check because a clean-up of an already disconnected
  // client can still change the stored error or join. Only a real change of state is logged and
  // reported to the delegate.
  const ConnectionState old = std::exchange(connectionState_, state);
  publish();
  if (state == old) return;
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", std::string(toString(old)) + " -> " + std::string(toString(state)));
  DelegateBlock block = [state, old, error = std::move(error)](SignalClientDelegate& delegate, SignalClient& client) {
    return delegate.signalClientDidUpdateConnectionStateOldStateDisconnectError(client, state, old, error);
  };
  // Never waits: a state change must not hold the queue behind a slow
  // delegate.
  if (!delegate_->postUrgent(forDelegate(weak_from_this(), std::move(block)))) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "Dropped a connection state notification: the delegate is stuck");
  }
}

void SignalClient::setDelegate(std::weak_ptr<SignalClientDelegate> delegate, std::shared_ptr<SerialInbox> inbox) {
  delegate_->setDelegate(std::move(delegate), std::move(inbox));
}

// ---------------------------------------------------------------------------
// URL

std::string SignalClient::buildUrl(const std::string& url, const std::string& token,
                                   const SignalConnectOptions& options, std::optional<ReconnectMode> reconnectMode,
                                   const std::optional<std::string>& participantSid, bool adaptiveStream, bool validate,
                                   bool forceSecure) {
  std::optional<Url> components = Url::parse(url);
  if (!components) throw ZentrelError(ZentrelErrorType::failedToParseUrl);

  // `forceSecure` can only raise the security: "ws" or "http" becomes secure with it, while "wss"
  // and "https" stay secure without it. Any other scheme is treated as insecure and replaced by
  // "ws" or "http".
  const bool secure = components->scheme == "https" || components->scheme == "wss" || forceSecure;
  if (validate) {
    components->scheme = secure ? "https" : "http";
  } else {
    components->scheme = secure ? "wss" : "ws";
  }

  // Splits the path at slashes and skips empty pieces. For "/a/b": start 0 finds a slash at 0 and
  // adds nothing, start 1 gives "a", start 3 gives "b", and start 5 is past the size of 4 and ends
  // the loop. An empty path gives no segments.
  std::vector<std::string> segments;
  const std::string& path = components->path;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A final "rtc" or "validate" is taken as an endpoint name and replaced, so a URL built here can
  // be passed in again: "/a/rtc" gives "/a/rtc", or "/a/rtc/validate" when validating. A trailing
  // slash marks the last segment as part of the base path, which is then kept: "/rtc/" gives
  // "/rtc/rtc".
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
  // Device model and network type are left out of the query when they cannot be determined, rather
  // than sent empty.
  if (auto model = PlatformInfo::deviceModel()) items.emplace_back("device_model", *model);
  if (auto network = PlatformInfo::networkType()) items.emplace_back("network", *network);
  // Only a quick reconnect asks the server to take up the earlier participant. With any other
  // mode, or none, `participantSid` is ignored and the server sees a fresh connection.
  if (reconnectMode == ReconnectMode::quick) {
    items.emplace_back("reconnect", "1");
    if (participantSid) items.emplace_back("sid", *participantSid);
  }
  items.emplace_back("auto_subscribe", options.autoSubscribe ? "1" : "0");
  items.emplace_back("adaptive_stream", adaptiveStream ? "1" : "0");
  components->setQueryItems(items);

  // The composed text is parsed once more, so a URL that does not survive being put together fails
  // here as `failedToParseUrl` and not later inside the socket.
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
  // Runs on the client's queue; the session number keeps overlapping
  // calls apart.
  std::shared_ptr<SignalClient> self = shared_from_this();
  std::exception_ptr failure;
  std::optional<SignalConnectResponse> response;
  try {
    // The call goes through `self`, a strong pointer held in this coroutine's frame, so the client
    // outlives the whole attempt even if the caller lets go of it meanwhile.
    SignalConnectResponse result = co_await self->onQueue(
        self->connectSession(std::move(url), std::move(token), options.value_or(SignalConnectOptions{}),
                             reconnectMode, std::move(participantSid), adaptiveStream));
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
  // Ends whatever session is still there, including an attempt of an overlapping `connect`; that
  // one finds its number gone after its next wait and fails with `cancelled`.
  cleanUpSession(std::nullopt, std::nullopt);
  if (reconnectMode)
    ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "[Connect] mode: " + std::string(toString(*reconnectMode)));

  const std::string connectUrl = buildUrl(url, token, options, reconnectMode, participantSid, adaptiveStream);
  // The URL carries the access token: it is never written out as it is.
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient",
             (reconnectMode ? "[Connect] with url: " : "Connecting with url: ") + Redaction::url(connectUrl));

  // Taken after the clean-up, which sets `session_` to 0, and before the first wait, so the socket
  // callbacks created below carry a number that is already current.
  const std::uint64_t session = nextSession.fetch_add(1);
  session_ = session;
  setConnectionState(reconnectMode ? ConnectionState::reconnecting : ConnectionState::connecting, disconnectError_);

  // The failure is kept and dealt with after the handler, because a `catch` block may not contain
  // `co_await` and the validation below needs one.
  std::exception_ptr failure;
  std::optional<SignalConnectResponse> response;
  bool opened = false;
  try {
    WebSocketOptions socketOptions;
    socketOptions.maxMessageBytes = kMaxMessageBytes;
    WebSocketSink sink;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    // The sink holds the mailbox strongly and the client weakly: a message can wait for room
    // without extending the client's life, and its session number lets `processResponse` discard
    // it if the session has ended by then.
    sink.onMessage = [weak, inbox = inbox_, session](WebSocketMessage message) {
      return acceptMessage(weak, inbox, std::move(message), session);
    };
    sink.onEnd = [weak, session](std::exception_ptr error) {
      if (auto self = weak.lock()) self->onSocketEnded(error, session);
    };
    std::shared_ptr<WebSocket> socket = co_await WebSocket::connect(connectUrl, options.socketConnectTimeoutInterval,
                                                                    socketOptions, std::move(sink));
    // A clean-up while the socket was opening ended this attempt.
    const bool current = session_ == session;
    // Remembered for the error handling below: from here on the server has accepted the upgrade,
    // so a refusal can no longer be the cause of a failure.
    opened = current;
    if (current) socket_ = socket;
    if (!current) {
      socket->close();
      throw ZentrelError(ZentrelErrorType::cancelled);
    }
    // Completed by `processResponse` when a join or reconnect message arrives, or failed by
    // `cleanUpSession` with the error that ended the session.
    SignalConnectResponse result = co_await connectResponseCompleter_.wait();
    co_await checkCancellation();
    // Other work runs on the queue during the waits above, so the session can have been cleaned up
    // after its answer came in but before this coroutine continued. Without this check the client
    // would report `connected` with no socket.
    if (session_ != session) throw ZentrelError(ZentrelErrorType::cancelled);
    setConnectionState(ConnectionState::connected, disconnectError_);
    response = std::move(result);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (response) co_return std::move(*response);

  // Limited to this attempt's number: if a newer `connect` has taken over, its session is left
  // untouched.
  cleanUpSession(ZentrelError::from(failure), session);
  // A connection that opened and then failed carries its own reason; the
  // server's validation explains a refused upgrade or a join never answered.
  const bool explained = opened && !isZentrelError(failure, ZentrelErrorType::timedOut);
  // For a first connect, validation follows when the socket never opened or when the answer timed
  // out. A network error after opening is rethrown as it is, and so is any failure of a reconnect
  // or a cancellation, where no one needs the server's explanation.
  if (isCancellation(failure) || reconnectMode || explained) std::rethrow_exception(failure);
  co_await validate(connectUrl, token, options, participantSid, adaptiveStream);
  throw ZentrelError(ZentrelErrorType::unknown);  // validate always throws
}

asio::awaitable<void> SignalClient::validate(const std::string& connectUrl, const std::string& token,
                                             const SignalConnectOptions& options,
                                             const std::optional<std::string>& participantSid, bool adaptiveStream) {
  // Built from the connect URL, whose final "rtc" is replaced by "rtc/validate" and whose "wss"
  // turns into "https". No reconnect mode is passed, so the reconnect items are absent.
  const std::string validateUrl =
      buildUrl(connectUrl, token, options, std::nullopt, participantSid, adaptiveStream, /*validate=*/true);
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Validating with url: " + Redaction::url(validateUrl) + "...");
  // A failure of this request, such as its own time-out, goes to the caller of `connect` in place
  // of the original error.
  std::string body = co_await HttpRequest::getString(validateUrl, kValidateTimeout);
  if (!isValidUtf8(body)) throw ZentrelError(ZentrelErrorType::failedToConvertData, "Failed to convert string");
  // The server's text is shown to people: keep the token out of it.
  body = Redaction::secret(body, token);
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "Validate response: " + body);
  throw ZentrelError(ZentrelErrorType::network, "Validation response: \"" + body + "\"");
}

// Ends whichever session is current when the block gets its turn on the queue, not necessarily the
// one that was current at the call.
void SignalClient::cleanUp(std::optional<ZentrelError> error) {
  dispatch([error = std::move(error)](SignalClient& self) { self.cleanUpSession(error, std::nullopt); });
}

// The single way a session ends, called on the queue. With `onlySession` it does nothing unless
// that session is still current, so a late socket error or ping time-out cannot end a successor.
// It contains no wait, so other work on the queue sees the session either whole or gone.
void SignalClient::cleanUpSession(std::optional<ZentrelError> error, std::optional<std::uint64_t> onlySession) {
  if (onlySession && session_ != *onlySession) return;
  // Moved out of the field, so a request processed after this fails with "WebSocket is nil" and is
  // not written to a closed socket.
  std::shared_ptr<WebSocket> socket = std::exchange(socket_, nullptr);
  lastJoinResponse_.reset();
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient", "withError: " + describeError(error));

  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  if (socket) socket->close();

  // A connect waiting for its join hears why the session ended.
  if (error) connectResponseCompleter_.resumeThrowing(*error);
  connectResponseCompleter_.reset();
  addTrackCompleters_.reset();
  requestResponseCompleters_.reset();
  requestQueue_->clear();
  // Held responses belong to the ended session; barriers are kept for
  // whoever waits on them.
  inbox_->resumed = false;
  inbox_->box.clear([](const Inbound& item) { return !item.barrier; });

  pendingTrackCids_.clear();
  pendingRequestIds_.clear();
  // From here on no captured number matches, so timers and socket callbacks of the ended session
  // have no effect.
  session_ = 0;
  disconnectError_ = error;
  // Comes last because it publishes the fields: readers then see the cleared join, the error and
  // the new state together, and the delegate is told once everything has been torn down.
  setConnectionState(ConnectionState::disconnected, std::move(error));
}

// The test against 0 matters when there is no session: `session_` is then 0 itself, and a captured
// 0 must not count as a match.
bool SignalClient::isCurrentSession(std::uint64_t session) const {
  return session != 0 && session_ == session;
}

asio::awaitable<void> SignalClient::resumeQueues() {
  std::shared_ptr<Inbox> inbox = inbox_;
  std::shared_ptr<QueueActor<proto::SignalRequest>> requests = requestQueue_;
  // The flag is set before the wake-up, since the worker's filter reads it when it looks at the
  // held responses again; in the other order it could look, find nothing acceptable and go back to
  // sleep.
  inbox->resumed = true;
  inbox->box.wakeReceiver();
  // The worker reaches the barrier once every response held before it has
  // been handled.
  auto barrier = std::make_shared<AsyncCompleter<Void>>("SignalClient.resume", std::nullopt);
  Inbound item;
  item.barrier = barrier;
  // Urgent, so the filter takes the barrier even if a clean-up suspends the mailbox again in the
  // meantime; the waiter below has no time limit and would otherwise be stuck.
  item.urgent = true;
  // Refusal means that no worker will reach the barrier, so waiting for it is skipped. It costs 0
  // and takes none of the mailbox's room.
  if (inbox->box.sendUrgent(std::move(item), 0)) co_await barrier->wait();
  // Requests are released only after the held responses were handled, so that they go out against
  // state that already reflects what the server sent.
  co_await requests->resume();
}

// ---------------------------------------------------------------------------
// Incoming messages

void SignalClient::onSocketEnded(std::exception_ptr error, std::uint64_t session) {
  // A clean close, or our own close (`cancelled`): whoever closed it ends
  // the session.
  if (!error || isCancellation(error)) return;
  // Carries the number of the socket that ended: if that socket has been replaced by the time the
  // block runs, `cleanUpSession` ignores the event.
  dispatch([error = ZentrelError::from(error), session](SignalClient& self) { self.cleanUpSession(error, session); });
}

// Binary messages are read as protobuf and text messages as the JSON form. A decoding exception
// becomes an empty result, so one malformed message is logged and skipped and the session goes on.
std::optional<proto::SignalResponse> SignalClient::decodeMessage(const WebSocketMessage& message) {
  try {
    if (message.type == WebSocketMessage::Type::binary) return SignalCodec::decodeSignalResponse(message.data);
    return SignalCodec::decodeSignalResponseJson(message.data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Feeds a message in as if the current session's socket had delivered it. The session number is
// read on the queue, when the task runs, because `session_` may not be touched from other threads.
TaskHandle SignalClient::onWebSocketMessage(const WebSocketMessage& message) {
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, whereas captures live in the lambda object, which is gone once this
  // function returns.
  auto accept = [](std::weak_ptr<SignalClient> weak, std::shared_ptr<Inbox> inbox,
                   WebSocketMessage message) -> asio::awaitable<void> {
    std::uint64_t session = 0;
    if (auto self = weak.lock()) session = self->session_;  // on the client's queue
    co_await acceptMessage(std::move(weak), std::move(inbox), std::move(message), session);
  };
  return spawnTaskOn(queue_.executor, accept(weak_from_this(), inbox_, message));
}

// Called by the socket for each message; the returned awaitable finishes when the message has been
// stored or refused. Being static, it does not keep the client alive while it waits for room.
asio::awaitable<void> SignalClient::acceptMessage(std::weak_ptr<SignalClient> weak, std::shared_ptr<Inbox> inbox,
                                                  WebSocketMessage message, std::uint64_t session) {
  // Measured on the encoded message before decoding: 1000 bytes of data cost 1064. The fixed part
  // makes even an empty message count, so a flood of tiny ones still meets the bound.
  const std::size_t cost = message.data.size() + kPerMessageOverhead;
  std::optional<proto::SignalResponse> response = decodeMessage(message);
  if (!response) {
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "Failed to decode SignalResponse");
    co_return;
  }
  using R = proto::SignalResponse;
  const auto kind = response->message_case();
  Inbound item;
  // These kinds must get through while the mailbox is suspended: a join or reconnect is what
  // `connect` waits for before anyone can resume it, a pong stops the ping time-out, and a leave
  // must not sit behind held responses.
  item.urgent = kind == R::kJoin || kind == R::kLeave || kind == R::kReconnect || kind == R::kPong ||
                kind == R::kPongResp;
  item.incoming = IncomingResponse{session, std::move(*response)};
  if (!item.urgent) {
    co_await inbox->box.send(std::move(item), cost);  // false once the client is gone
    co_return;
  }
  // An urgent item does not wait for room, so a refusal means either a closed mailbox, where
  // nothing is left to do, or a full one. The second ends the session, because losing a join or a
  // leave unnoticed would leave the client in a wrong state.
  if (inbox->box.sendUrgent(std::move(item), cost)) co_return;
  if (inbox->box.isClosed()) co_return;
  ZT_LOG_OBJ(LogLevel::error, "SignalClient", "The server sent more than the client can hold: ending the session");
  if (auto self = weak.lock()) {
    self->dispatch([session](SignalClient& client) {
      client.cleanUpSession(ZentrelError(ZentrelErrorType::network, "Signal input overflowed"), session);
    });
  }
}

asio::awaitable<void> SignalClient::responseWorker(std::weak_ptr<SignalClient> weak, std::shared_ptr<Inbox> inbox) {
  // While suspended only the responses handled at once (and barriers) are
  // taken; the rest stay in the mailbox, in order, counting against its bound.
  auto accept = [inbox](const Inbound& item) { return item.urgent || inbox->resumed.load(); };
  std::vector<DelegateBlock> blocks;
  for (;;) {
    std::optional<Inbound> item;
    try {
      // Ends the worker both when the mailbox reports its end with an empty result and when
      // `receive` throws.
      item = co_await inbox->box.receive(accept);
    } catch (const std::exception&) {
      co_return;
    }
    if (!item) co_return;
    if (item->barrier) {
      item->barrier->resume(Void{});
      continue;
    }
    // Locked anew for each response and only after the wait, so an idle worker does not keep the
    // client alive.
    auto self = weak.lock();
    if (!self) co_return;
    blocks.clear();
    // An exception costs only the response that caused it; the worker carries on. Blocks that were
    // added before the throw are still delivered.
    try {
      self->processResponse(item->incoming, blocks);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "SignalClient", std::string("Failed to handle a response: ") + e.what());
    }
    // The strong client pointer is dropped before the posts, which may wait long for a slow
    // delegate; holding the delegate queue separately lets them finish without the client.
    std::shared_ptr<AsyncSerialDelegate<SignalClientDelegate>> delegate = self->delegate_;
    self.reset();
    // Waiting for room in the delegate's queue is what slows the reader down
    // to the delegate's pace.
    for (auto& block : blocks) co_await delegate->post(forDelegate(weak, std::move(block)));
  }
}

std::size_t SignalClient::queuedResponseCount() const { return inbox_->box.size(); }

MailboxCounters SignalClient::inboundCounters() const { return inbox_->box.counters(); }

MailboxCounters SignalClient::delegateCounters() const { return delegate_->counters(); }

std::uint64_t SignalClient::pongCount() const { return snapshot_.get(&Snapshot::pongs); }

// Every kind of server message has its case: a kind added to the protocol
// and not handled here does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
void SignalClient::processResponse(const IncomingResponse& incoming, std::vector<DelegateBlock>& out) {
  // Runs on the client's queue without waiting. State changes and completers are dealt with at
  // once, while delegate calls are only collected in `out`, for the worker to post in order
  // afterwards. This check also covers responses tagged 0, which would match the `session_` of a
  // disconnected client.
  if (connectionState_ == ConnectionState::disconnected) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "connectionState is .disconnected");
    return;
  }
  if (incoming.session != session_) {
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
      // Stored as a shared immutable copy, so the queue, the snapshot and the ping timer can hold
      // the same join without copying it or locking.
      auto join = std::make_shared<const proto::JoinResponse>(response.join());
      lastJoinResponse_ = join;
      publish();
      SignalConnectResponse connectResponse(std::in_place_index<0>, *join);
      out.push_back([connectResponse](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveConnectResponse(c, connectResponse);
      });
      // By now the join is stored and published, so whoever continues from `connect` can read it.
      // The ping timer comes after it too, as it takes its interval and time-out from the stored
      // join.
      connectResponseCompleter_.resume(connectResponse);
      restartPingTimer();
      return;
    }
    case R::kReconnect: {
      SignalConnectResponse connectResponse(std::in_place_index<1>, response.reconnect());
      out.push_back([connectResponse](SignalClientDelegate& d, SignalClient& c) {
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
      if (pendingTrackCids_.count(cid) > 0) addTrackCompleters_.resume(cid, response.track_published().track());
      return;
    }
    case R::kTrickle: {
      IceCandidate candidate;
      // A candidate that cannot be parsed is skipped silently. It is only one possible route, so
      // it is not worth ending the session over.
      try {
        candidate = IceCandidate::fromJsonString(response.trickle().candidateinit());
      } catch (const std::exception&) {
        return;
      }
      const proto::SignalTarget target = response.trickle().target();
      out.push_back([candidate, target](SignalClientDelegate& d, SignalClient& c) {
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
    case R::kRequestResponse: {
      const proto::RequestResponse& answer = response.request_response();
      ZT_LOG_OBJ(LogLevel::debug, "SignalClient",
                 "Received requestResponse for request " + std::to_string(answer.request_id()));
      // Only requests of ours are answered (see track_published).
      if (pendingRequestIds_.count(answer.request_id()) > 0) requestResponseCompleters_.resume(std::to_string(answer.request_id()), answer);
      return;
    }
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
        out.push_back([value](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidReceiveAnswer(c, value); });
      } else {
        out.push_back([value](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidReceiveOffer(c, value); });
      }
      return;
    }
    case R::kUpdate: {
      auto participants = toVector(response.update().participants());
      // Settles participant updates that wait for an answer before the delegate hears of the
      // change.
      acceptPendingUpdatesIfLocal(participants);
      out.push_back([participants](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateParticipants(c, participants);
      });
      return;
    }
    case R::kRoomUpdate: {
      proto::Room room = response.room_update().room();
      out.push_back([room](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidUpdateRoom(c, room); });
      return;
    }
    case R::kSpeakersChanged: {
      auto speakers = toVector(response.speakers_changed().speakers());
      out.push_back([speakers](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSpeakers(c, speakers);
      });
      return;
    }
    case R::kConnectionQuality: {
      auto updates = toVector(response.connection_quality().updates());
      out.push_back([updates](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateConnectionQuality(c, updates);
      });
      return;
    }
    case R::kMute: {
      std::string sid = response.mute().sid();
      const bool muted = response.mute().muted();
      out.push_back([sid, muted](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateRemoteMuteMuted(c, sid, muted);
      });
      return;
    }
    case R::kStreamStateUpdate: {
      auto states = toVector(response.stream_state_update().stream_states());
      out.push_back([states](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateTrackStreamStates(c, states);
      });
      return;
    }
    case R::kSubscribedQualityUpdate: {
      const auto& update = response.subscribed_quality_update();
      auto codecs = toVector(update.subscribed_codecs());
      auto qualities = toVector(update.subscribed_qualities());
      std::string sid = update.track_sid();
      out.push_back([codecs, qualities, sid](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(c, codecs, qualities, sid);
      });
      return;
    }
    case R::kSubscriptionPermissionUpdate: {
      proto::SubscriptionPermissionUpdate update = response.subscription_permission_update();
      out.push_back([update](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUpdateSubscriptionPermission(c, update);
      });
      return;
    }
    case R::kRefreshToken: {
      // Handed to the delegate and neither kept nor logged here.
      std::string token = response.refresh_token();
      out.push_back([token](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidUpdateToken(c, token); });
      return;
    }
    case R::kTrackUnpublished: {
      proto::TrackUnpublishedResponse unpublished = response.track_unpublished();
      out.push_back([unpublished](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidUnpublishLocalTrack(c, unpublished);
      });
      return;
    }
    case R::kLeave: {
      // Only reports the server's wish to the delegate. The socket and the session stay as they
      // are until a clean-up is asked for or the socket ends.
      const bool canReconnect = response.leave().can_reconnect();
      const proto::DisconnectReason reason = response.leave().reason();
      out.push_back([canReconnect, reason](SignalClientDelegate& d, SignalClient& c) {
        return d.signalClientDidReceiveLeaveReason(c, canReconnect, reason);
      });
      return;
    }
    case R::kTrackSubscribed: {
      std::string sid = response.track_subscribed().track_sid();
      out.push_back([sid](SignalClientDelegate& d, SignalClient& c) { return d.signalClientDidSubscribeTrack(c, sid); });
      return;
    }
  }
}

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Delegate

AsyncSerialDelegate<SignalClientDelegate>::Block SignalClient::forDelegate(std::weak_ptr<SignalClient> weak,
                                                                           DelegateBlock block) {
  // Adds the client as the second argument that the delegate queue does not know about.
  // `deliverTo` takes the block by value, so its coroutine has its own copy and does not depend on
  // this lambda's captures.
  return [weak = std::move(weak), block = std::move(block)](SignalClientDelegate& delegate) {
    return deliverTo(delegate, weak, block);
  };
}

asio::awaitable<void> SignalClient::deliverTo(SignalClientDelegate& delegate, std::weak_ptr<SignalClient> weak,
                                              DelegateBlock block) {
  // The client is locked when the call's turn comes, not when it is queued: waiting notifications
  // do not keep it alive, and those left over after its destruction are skipped. During the call
  // the delegate can rely on it.
  auto self = weak.lock();
  if (!self) co_return;
  co_await block(delegate, *self);
}

// ---------------------------------------------------------------------------
// Requests

asio::awaitable<bool> SignalClient::sendRequest(proto::SignalRequest request) {
  // For callers on any executor. Code that already runs on the queue awaits `sendRequestOnQueue`
  // directly and saves the hop.
  co_return co_await onQueue(sendRequestOnQueue(std::move(request)));
}

// Returns true once the request has been sent, and false when it was accepted but is held for
// later. Throws `invalidState` when disconnected or when the suspended queue drops the request,
// and passes on a failure of the send itself.
asio::awaitable<bool> SignalClient::sendRequestOnQueue(proto::SignalRequest request) {
  if (connectionState_ == ConnectionState::disconnected) {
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
  // Taken before the request is moved into the queue, since the warning below still needs the
  // name.
  const std::string description = describeRequest(request);
  const auto outcome = co_await queue->process(std::move(request), false, holdWhileSuspended);
  if (outcome == QueueActor<proto::SignalRequest>::Outcome::dropped) {
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "Dropped " + description + ": the request queue is suspended");
    throw ZentrelError(ZentrelErrorType::invalidState, "The request queue is suspended");
  }
  co_return outcome == QueueActor<proto::SignalRequest>::Outcome::processed;
}

// The request queue's handler, one call per request. It reads the socket at the moment of sending,
// so a request held across a reconnect goes out on the new socket. A client that is gone makes it
// end quietly.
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
    // The local pointer keeps the socket alive during the send, while a clean-up on the queue may
    // take it out of the client.
    std::shared_ptr<WebSocket> socket = self->requireWebSocket();
    co_await socket->send(std::move(data));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const auto error = ZentrelError::from(failure);
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient",
               "Failed to send queued request " + describeRequest(request) + " with error: " + describeError(error));
    std::rethrow_exception(failure);  // reaches a caller that waits for the send
  }
}

std::shared_ptr<WebSocket> SignalClient::requireWebSocket() const {
  if (!socket_) {
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "WebSocket is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "WebSocket is nil");
  }
  return socket_;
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
  // Throws `failedToConvertData` when a text field is not valid UTF-8, before anything is queued.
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
  // The wait for the answer keeps the client: when it ends (answered, timed
  // out or cancelled) it still updates the client's pending requests.
  std::shared_ptr<SignalClient> self = shared_from_this();
  co_return co_await self->onQueue(self->sendAddTrackRequestOnQueue(std::move(addTrack)));
}

asio::awaitable<proto::TrackInfo> SignalClient::sendAddTrackRequestOnQueue(proto::AddTrackRequest addTrack) {
  // Copied first, because `addTrack` is moved into the request below while the id is still needed
  // to find and remove the pending entry.
  const std::string cid = addTrack.cid();
  std::shared_ptr<AsyncCompleter<proto::TrackInfo>> completer = addTrackCompleters_.completer(cid);
  // A track published again under the same client id must not get the
  // answer of its earlier publication.
  completer->reset();
  // Registered before the send: `processResponse` ignores answers for ids that are not in this
  // set, and the answer may arrive as soon as the request is out.
  pendingTrackCids_.insert(cid);
  proto::SignalRequest request;
  *request.mutable_add_track() = std::move(addTrack);
  std::exception_ptr failure;
  std::optional<proto::TrackInfo> info;
  try {
    co_await sendRequestOnQueue(std::move(request));
    proto::TrackInfo published = co_await completer->wait();
    info = std::move(published);
  } catch (...) {
    failure = std::current_exception();
  }
  // Done on success and failure alike, so an answer that comes after a time-out is ignored and not
  // kept for a later publication.
  pendingTrackCids_.erase(cid);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*info);
}

asio::awaitable<void> SignalClient::sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                           bool subscribe) {
  proto::SignalRequest request;
  // The track id goes out twice, in the flat list and under its participant.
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
  // Negative sizes become 0 before the cast; -1 would otherwise turn into 4294967295.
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
  // An absent name or metadata is sent as an empty string, whereas absent attributes leave the map
  // empty.
  update->set_metadata(metadata.value_or(""));
  update->set_name(name.value_or(""));
  if (attributes) {
    for (const auto& [key, value] : *attributes) (*update->mutable_attributes())[key] = value;
  }
  co_await onQueue(sendUpdateParticipantOnQueue(std::move(request)));
}

asio::awaitable<void> SignalClient::sendUpdateParticipantOnQueue(proto::SignalRequest request) {
  // A non-zero id lets the server's answer find this request.
  if (++lastRequestId_ == 0) ++lastRequestId_;
  // The id counts up and skips 0 when it wraps: 4294967295 is followed by 1. It is copied because
  // other updates can advance the counter while this one waits.
  const std::uint32_t requestId = lastRequestId_;
  // Registered before the send, as for tracks; the set also lets `acceptPendingUpdatesIfLocal`
  // find the updates still waiting.
  pendingRequestIds_.insert(requestId);
  request.mutable_update_metadata()->set_request_id(requestId);
  const std::string key = std::to_string(requestId);
  std::shared_ptr<AsyncCompleter<proto::RequestResponse>> completer = requestResponseCompleters_.completer(key);
  std::exception_ptr failure;
  std::optional<proto::RequestResponse> answer;
  try {
    // A held update is sent when the queue opens; its caller does not wait
    // for that (see the request rules above).
    if (co_await sendRequestOnQueue(std::move(request))) {
      proto::RequestResponse received = co_await completer->wait();
      answer = std::move(received);
    }
  } catch (const ZentrelError& e) {
    // Silence from the server means the update was taken.
    if (e.type() != ZentrelErrorType::timedOut) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Every outcome passes here. Ids are not reused soon, so the completer is removed and not just
  // reset; otherwise one would pile up for each update.
  pendingRequestIds_.erase(requestId);
  requestResponseCompleters_.remove(key);
  if (failure) std::rethrow_exception(failure);
  // No answer counts as success: the update is either held in the queue or met with silence until
  // the time-out.
  if (answer && answer->reason() != proto::RequestResponse::OK) {
    const auto type = answer->reason() == proto::RequestResponse::NOT_ALLOWED ? ZentrelErrorType::insufficientPermissions
                                                                               : ZentrelErrorType::invalidState;
    // The error text is the reason's name, followed by the server's message if there is one, as in
    // "NOT_ALLOWED: no grant".
    std::string reason = proto::RequestResponse::Reason_Name(answer->reason());
    if (!answer->message().empty()) reason += ": " + answer->message();
    ZT_LOG_OBJ(LogLevel::warning, "SignalClient", "The server refused a participant update (" + reason + ")");
    throw ZentrelError(type, reason);
  }
}

// Treats a participant update that contains the local participant as an OK for all pending
// requests, so their callers need not sit out the 5 second time-out when the server sends no
// explicit answer. An empty local sid matches nothing.
void SignalClient::acceptPendingUpdatesIfLocal(const std::vector<proto::ParticipantInfo>& participants) {
  // The server applies requests in order, so its next record of the local
  // participant comes after every update sent before it was made.
  if (pendingRequestIds_.empty() || !lastJoinResponse_) return;
  const std::string& localSid = lastJoinResponse_->participant().sid();
  const bool local = !localSid.empty() && std::any_of(participants.begin(), participants.end(),
                                                      [&](const auto& info) { return info.sid() == localSid; });
  if (!local) return;
  // Loops over a copy, because the updates being settled erase their ids from the set as they
  // finish.
  const std::vector<std::uint32_t> accepted(pendingRequestIds_.begin(), pendingRequestIds_.end());
  for (std::uint32_t id : accepted) {
    proto::RequestResponse ok;
    ok.set_request_id(id);
    ok.set_reason(proto::RequestResponse::OK);
    requestResponseCompleters_.resume(std::to_string(id), ok);
  }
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
  // Either description may be absent and is then left out. The state belongs to one session, so a
  // suspended queue drops this request and the call throws.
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
      // Checked before the narrowing cast, so an out-of-range delay is reported to the caller
      // instead of being sent as a different number.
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
  // Follows the send, as the clean-up closes the socket the request needs. If the send throws,
  // this is not reached and the session stays.
  if (endSession) cleanUp(std::nullopt);
}

asio::awaitable<void> SignalClient::sendLeave() {
  proto::SignalRequest request;
  auto* leave = request.mutable_leave();
  // Tells the server only; the socket and local state are left for `cleanUp`. Like other session
  // messages it is dropped, with an exception, while the queue is suspended.
  leave->set_can_reconnect(false);
  leave->set_reason(proto::CLIENT_INITIATED);
  leave->set_action(proto::LeaveRequest::DISCONNECT);
  co_await sendRequest(std::move(request));
}

// ---------------------------------------------------------------------------
// Keep-alive

void SignalClient::restartPingTimer() {
  // Both timers are stopped first, so a time-out armed by earlier pings cannot fire against the
  // new schedule.
  pingIntervalTimer_->cancel();
  pingTimeoutTimer_->cancel();
  const auto& join = lastJoinResponse_;
  // Without a join, or with an interval or time-out below 1, no timer is started and keep-alive is
  // off.
  if (!join || join->ping_timeout() < 1 || join->ping_interval() < 1) return;
  ZT_LOG_OBJ(LogLevel::debug, "SignalClient",
             "ping/pong starting with interval: " + std::to_string(join->ping_interval()) +
                 ", timeout: " + std::to_string(join->ping_timeout()));
  std::weak_ptr<SignalClient> weak = weak_from_this();
  const std::uint64_t session = session_;
  pingIntervalTimer_->setTimerInterval(join->ping_interval());
  pingIntervalTimer_->setTimerBlock([weak, session] { return onPingIntervalTimer(weak, session); });
  pingIntervalTimer_->restart();
}

asio::awaitable<void> SignalClient::onPingIntervalTimer(std::weak_ptr<SignalClient> weak, std::uint64_t session) {
  auto self = weak.lock();
  if (!self) co_return;
  // Read from the snapshot, which is safe on any thread, and not from the queue's own field. No
  // join means that the session has ended, so no ping is sent.
  std::shared_ptr<const proto::JoinResponse> join = self->snapshot_.get(&Snapshot::lastJoinResponse);
  if (!join) co_return;
  ZT_LOG_OBJ(LogLevel::trace, "SignalClient", "ping/pong sending ping...");
  co_await self->sendPing();
  // Reached only if the pings were sent. With interval 5 and time-out 15, the ping at 5 arms the
  // timer for 20; the pings at 10 and 15 leave it running, and a pong stops it so that the next
  // ping arms it anew.
  self->pingTimeoutTimer_->setTimerInterval(join->ping_timeout());
  self->pingTimeoutTimer_->setTimerBlock([weak, session] { return onPingTimeout(weak, session); });
  // The time-out runs from the first unanswered ping: restarting it on every
  // ping would push it out for ever whenever the interval is shorter.
  self->pingTimeoutTimer_->startIfStopped();
}

asio::awaitable<void> SignalClient::onPingTimeout(std::weak_ptr<SignalClient> weak, std::uint64_t session) {
  auto self = weak.lock();
  if (!self) co_return;
  self->dispatch([session](SignalClient& client) {
    // The session can end between the timer firing and this block running on the queue; the check
    // keeps such a late time-out from being logged as an error.
    if (!client.isCurrentSession(session)) return;
    ZT_LOG_OBJ(LogLevel::error, "SignalClient", "ping/pong timed out");
    client.cleanUpSession(ZentrelError(ZentrelErrorType::serverPingTimedOut), session);
  });
  co_return;
}

asio::awaitable<void> SignalClient::sendPing() {
  // Sends the same timestamp in two message forms: the plain `ping`, answered by a pong without
  // round-trip data, and `ping_req`, whose answer echoes the timestamp and which also reports the
  // last measured round trip.
  const std::int64_t timestamp = nowMilliseconds();
  const std::int64_t rtt = snapshot_.get(&Snapshot::rtt);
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
  // This form gives no round-trip time, as its value is not used; it only shows that the server is
  // alive. Publishing makes the new count visible to `pongCount`.
  ++pongs_;
  publish();
  pingTimeoutTimer_->cancel();
}

void SignalClient::onReceivedPongResp(const proto::Pong& pong) {
  // Round trip in milliseconds, as the present time minus the echoed timestamp: 100940 at arrival
  // and 100900 echoed give 40.
  std::int64_t rtt = 0;
  // The echoed timestamp comes from the network: never let it overflow.
  if (__builtin_sub_overflow(nowMilliseconds(), pong.last_ping_timestamp(), &rtt)) {
    // Saturates in the direction of the true result: subtracting a hugely negative timestamp would
    // exceed the maximum, and the opposite case would fall below the minimum.
    rtt = pong.last_ping_timestamp() < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
  }
  rtt_ = rtt;
  ++pongs_;
  publish();
  ZT_LOG_OBJ(LogLevel::trace, "SignalClient",
             "ping/pong received pongResp from server with RTT: " + std::to_string(rtt) + "ms");
  // The server is alive, so the running time-out is stopped; the next ping starts a new one
  // through `startIfStopped`.
  pingTimeoutTimer_->cancel();
}

// ---------------------------------------------------------------------------
// State

ConnectionState SignalClient::connectionState() const { return snapshot_.get(&Snapshot::connectionState); }

std::optional<ZentrelError> SignalClient::disconnectError() const { return snapshot_.get(&Snapshot::disconnectError); }

std::int64_t SignalClient::rtt() const { return snapshot_.get(&Snapshot::rtt); }

// Returns a copy, so the caller's value is unaffected by later sessions; none before the first
// join and after a clean-up.
std::optional<proto::JoinResponse> SignalClient::lastJoinResponse() const {
  auto join = snapshot_.get(&Snapshot::lastJoinResponse);
  if (!join) return std::nullopt;
  return *join;
}

}  // namespace zentrel
