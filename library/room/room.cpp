/*
 * Runs a room's session from connect to teardown and offers it through the blocking public Room
 * methods. Connect and disconnect hop to queue_.executor, where lifecycle_ runs their bodies, so a
 * teardown and a new connect do not interleave. Session code changes state_ and then calls
 * publish, which hands readers on other threads a snapshot and gives waiting conditional blocks
 * another look. Connection state changes are published before delegates are notified, so a
 * delegate that asks the room finds the new state. Room owns the Impl, and the Impl reaches back
 * through a weak owner, so events stop once the public object is gone.
 */
#include "room/room_impl.h"
#include "support/impl_access.h"
#include "data/rpc_endpoint.h"

#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "participant/participant_impl.h"
#include "signal/platform_info.h"
#include "signal/url.h"
#include "support/block_on.h"
#include "support/run_on.h"
#include "support/task.h"
#include "track/local_audio_track_impl.h"
#include "track/local_track_publication_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string errorText(const std::optional<ZentrelError>& error) {
  return error ? std::string(error->what()) : std::string("none");
}

}  // namespace

// Room::Impl ------------------------------------------------------------------

std::shared_ptr<RemoteParticipant> Room::Impl::State::remoteParticipantWithSid(const std::string& sid) const {
  // The map is keyed by identity, so a sid needs a scan. Participants that have no sid yet are
  // passed over, and null means no match.
  for (const auto& [identity, remote] : remoteParticipants) {
    if (auto remoteSid = remote->sid(); remoteSid && remoteSid->stringValue() == sid) return remote;
  }
  return nullptr;
}

std::shared_ptr<Room::Impl> Room::Impl::create(std::optional<ConnectOptions> connectOptions,
                                               std::optional<RoomOptions> roomOptions) {
  auto impl = std::shared_ptr<Impl>(new Impl());
  // Not yet shared: the fields can be set here, off the queue.
  if (connectOptions) impl->state_.connectOptions = *connectOptions;
  if (roomOptions) impl->state_.roomOptions = *roomOptions;
  // Published here so that the getters have the given options before the first connect.
  impl->snapshot_.publish(impl->state_);
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "sdk: " + std::string(ZentrelSDK::version) + ", os: " + PlatformInfo::osName() + "(" +
                 PlatformInfo::osVersion() + "), modelId: " + PlatformInfo::deviceModel().value_or("unknown"));
  impl->signalClient->setDelegate(impl, impl->inbox_);
  impl->publisherDataChannel = DataChannelPair::create(impl);
  impl->subscriberDataChannel = DataChannelPair::create(impl);
  std::weak_ptr<Impl> weak = impl;
  // The Impl owns the local participant and the RPC endpoint, so both get only a weak reference to
  // it; a shared one would form a cycle and the Impl would never be destroyed.
  impl->localParticipant = Participant::Impl::makeLocal(weak);
  auto sendRpcPacket = [weak](proto::DataPacket packet) -> awaitable<void> {
    auto self = weak.lock();
    if (!self) throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
    co_await self->send(std::move(packet));
  };
  impl->rpc = RpcEndpoint::create(sendRpcPacket);
  return impl;
}

// A destructor cannot await, so the transports are not closed here. That is done by cleanUp, which
// release awaits while it still holds the Impl.
Room::Impl::~Impl() {
  signalClient->cleanUp();
  publisherDataChannel->reset();
  subscriberDataChannel->reset();
}

// The queued block holds only a weak reference and is skipped when the Impl has gone. A refused
// block is logged and dropped, and the caller is not told.
void Room::Impl::enqueue(std::function<void(Impl&)> block) {
  auto run = [weak = weak_from_this(), block = std::move(block)]() -> awaitable<void> {
    if (auto self = weak.lock()) block(*self);
    co_return;
  };
  if (!inbox_->postUrgent(std::move(run))) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Dropped an event: the room's inbox is full");
  }
}

// Call this after changing state_: until then snapshot() gives other threads the old values, and
// blocks waiting for the change are not looked at.
void Room::Impl::publish() {
  snapshot_.publish(state_);
  processPendingBlocks();
}

// The URL is checked before anything is queued, because connectSession begins by tearing down the
// current session. A bad URL, such as one with the scheme "ftp" or an empty host, therefore throws
// and leaves that session running.
awaitable<void> Room::Impl::connect(std::string url, std::string token, std::optional<ConnectOptions> connectOptions,
                                    std::optional<RoomOptions> roomOptions) {
  const auto parsed = Url::parse(url);
  const bool knownScheme = parsed && (parsed->scheme == "ws" || parsed->scheme == "wss" ||
                                      parsed->scheme == "https" || parsed->scheme == "http");
  if (!knownScheme || parsed->host.empty()) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "URL parse failed");
    throw ZentrelError(ZentrelErrorType::failedToParseUrl);
  }
  co_await runOn(queue_.executor,
                 submitConnect(std::move(url), std::move(token), std::move(connectOptions), std::move(roomOptions)));
}

awaitable<void> Room::Impl::submitConnect(std::string url, std::string token,
                                          std::optional<ConnectOptions> connectOptions,
                                          std::optional<RoomOptions> roomOptions) {
  // Read at submission, not when the body starts. If the count is 3 here and a disconnect raises
  // it to 4 while the body waits its turn in lifecycle_, the body sees the difference and throws
  // cancelled.
  const std::uint64_t disconnectsBefore = disconnectRequests_;
  auto body = [self = shared_from_this(), url = std::move(url), token = std::move(token), connectOptions,
               roomOptions, disconnectsBefore]() -> awaitable<void> {
    // A disconnect asked for since the call: this connect never starts.
    if (self->disconnectRequests_ != disconnectsBefore) throw ZentrelError(ZentrelErrorType::cancelled);
    // The connect runs as a task of its own so that a disconnect can stop it.
    self->connectAbortError_.reset();
    auto task = spawnTaskOn(self->queue_.executor, self->connectSession(url, token, connectOptions, roomOptions));
    // Kept where stopConnecting and abortConnect can reach it; both run while this body is
    // suspended in the await below.
    self->connectInFlight_ = task;
    std::exception_ptr failure;
    try {
      co_await task.value();
    } catch (...) {
      // Stored and rethrown at the end, since C++ allows no co_await inside a catch block and the
      // handle must be cleared on every path.
      failure = normalizeCancellation(std::current_exception());
    }
    if (!task.isFinished()) {
      // Our own caller was cancelled: stop the connect and let it clean up
      // before the next connect or disconnect starts.
      task.cancel();
      // Without the reset, this coroutine's own cancelled state would make the next await throw,
      // and the body would end with the connect still cleaning up.
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await task.wait();
    }
    self->connectInFlight_ = TaskHandle();
    if (failure) std::rethrow_exception(failure);
  };
  co_await lifecycle_.run(std::move(body));
}

// Stops a running connect and records why, so that connectSession can throw this error in place of
// a bare cancelled. The first reason wins, and nothing happens when no connect is running. A stop
// through stopConnecting records no reason.
void Room::Impl::abortConnect(ZentrelError error) {
  if (!connectInFlight_ || connectInFlight_.isFinished()) return;
  if (!connectAbortError_) connectAbortError_ = std::move(error);
  connectInFlight_.cancel();
}

awaitable<void> Room::Impl::connectSession(std::string url, std::string token,
                                           std::optional<ConnectOptions> connectOptions,
                                           std::optional<RoomOptions> roomOptions) {
  ZT_LOG_OBJ(LogLevel::info, "Room", "Connecting to room...");
  // Options left out keep their earlier values. They are stored before cleanUp, which carries both
  // option sets over into the fresh state.
  if (roomOptions) state_.roomOptions = *roomOptions;
  if (connectOptions) state_.connectOptions = *connectOptions;
  publish();

  co_await cleanUp();
  // A disconnect that came during the clean-up ends the connect here, while the state is still
  // disconnected, so no connecting event is sent and nothing needs undoing.
  co_await checkCancellation();
  setConnectionState(ConnectionState::connecting);

  ZT_LOG_OBJ(LogLevel::debug, "Room",
             std::string("Concurrent enable microphone mode: ") + boolText(state_.connectOptions.enableMicrophone));
  // The microphone is made while the connection is built, and published
  // once it stands.
  Task<std::shared_ptr<LocalAudioTrack>> microphone;
  if (state_.connectOptions.enableMicrophone) {
    microphone = spawnTask(LocalAudioTrack::Impl::create(std::string(Track::microphoneName),
                                                         state_.roomOptions.defaultAudioCaptureOptions,
                                                         state_.roomOptions.reportRemoteTrackStatistics));
  }

  std::exception_ptr failure;
  try {
    co_await fullConnectSequence(url, token);
    // Part of the connect: a microphone that cannot be created or published fails the whole
    // connect and leads to the clean-up below.
    if (microphone) co_await publishLocalTrack(localParticipant, co_await microphone.value(), std::nullopt);
    ZT_LOG_OBJ(LogLevel::debug, "Room", "Connect sequence completed");
    // The last point at which a cancelled connect can still be undone before the room reports
    // itself connected.
    co_await checkCancellation();
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  // Stopped because the session it was building is gone: say why.
  if (failure && connectAbortError_ && isZentrelError(failure, ZentrelErrorType::cancelled)) {
    // Only a cancelled failure is replaced. A connect that failed by itself, for example on a
    // time-out, keeps its own error even when an abort reason was recorded.
    failure = std::make_exception_ptr(*connectAbortError_);
  }
  if (failure) {
    // The clean-up must run to its end even when the connect was cancelled.
    co_await boost::asio::this_coro::reset_cancellation_state();
    // The microphone is made in a task of its own, which may still be running when the connect
    // sequence fails; it is waited for so that it does not outlast this attempt.
    if (microphone) co_await microphone.wait();
    // The state is still connecting here, so this clean-up makes delegates hear that the room
    // failed to connect, not that it disconnected.
    co_await cleanUp(ZentrelError::from(failure));
    std::rethrow_exception(failure);
  }

  // Set only on success, and before the state change, whose publish then shows the URL and token
  // together with connected.
  state_.url = url;
  state_.token = token;
  setConnectionState(ConnectionState::connected);
  ZT_LOG_OBJ(LogLevel::info, "Room",
             "Connected to Room(sid: " + state_.sid.value_or("nil") + ", name: " + state_.name.value_or("nil") + ")");
}

// Builds the session in a fixed order: join over the signal connection, set up the transports from
// the response, resume the signal queues, then wait for the primary transport. Cancellation is
// checked between the steps because a stop may arrive during any of the awaits. A throw leaves
// partial state behind, which the caller must clean up.
awaitable<void> Room::Impl::fullConnectSequence(std::string url, std::string token) {
  SignalConnectOptions options;
  options.protocolVersion = state_.connectOptions.protocolVersion;
  options.autoSubscribe = state_.connectOptions.autoSubscribe;
  options.socketConnectTimeoutInterval = state_.connectOptions.socketConnectTimeoutInterval;

  SignalConnectResponse response = co_await signalClient->connect(
      url, token, options, state_.isReconnectingWithMode, std::nullopt, state_.roomOptions.adaptiveStream);
  state_.signalJoined = true;
  state_.connectStopwatch.split("signal");
  publish();
  // A signal connection lost from here on stops this connect; one lost
  // before the line above went unseen, so look.
  if (signalClient->connectionState() == ConnectionState::disconnected) {
    // The signal client's own error is preferred; the general network error stands in when it
    // recorded none.
    throw signalClient->disconnectError().value_or(
        ZentrelError(ZentrelErrorType::network, "Signal connection closed"));
  }
  co_await checkCancellation();

  const bool negotiateNow = co_await configureTransports(std::move(response), url);
  co_await checkCancellation();
  co_await signalClient->resumeQueues();
  // Only now: an offer made while the request queue is still suspended
  // would be refused, however short the negotiation debounce.
  if (negotiateNow) publisherShouldNegotiate();

  // Joining only proves the signal connection, so connected also has to wait for the primary
  // transport, for at most the configured time-out.
  co_await primaryTransportConnectedCompleter.wait(state_.connectOptions.primaryTransportConnectTimeout);
  co_await checkCancellation();
  state_.connectStopwatch.split("engine");
  publish();
  ZT_LOG_OBJ(LogLevel::debug, "Room", state_.connectStopwatch.description());
}

// Ends the session and puts a new State in its place. A full reconnect keeps the local
// publications, URL, token, reconnect modes and connection state, so delegates see no state change
// from it. Any other clean-up unpublishes the local tracks and ends disconnected, with the given
// error as disconnectError. It awaits several times, so callers run it as lifecycle work.
awaitable<void> Room::Impl::cleanUp(std::optional<ZentrelError> error, bool isFullReconnect) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "withError: " + errorText(error) + ", isFullReconnect: " + boolText(isFullReconnect));
  // The transports leave the state first: the events this clean-up causes
  // (the signal connection closing) then find no live session to end.
  auto publisher = std::move(state_.publisher);
  auto subscriber = std::move(state_.subscriber);
  state_.publisher.reset();
  state_.subscriber.reset();
  state_.hasPublished = false;
  // Published before the first await, so that other threads stop finding the old transports while
  // they are being closed.
  publish();
  // A completer still holding this session's result would let the next session's wait pass before
  // its own transport had connected.
  sidCompleter_.reset();
  primaryTransportConnectedCompleter.reset();
  publisherTransportConnectedCompleter.reset();

  signalClient->cleanUp(error);

  // Connections first, then the channels: closed with their connection,
  // the channels just end, with no stream reset for the server to handle.
  if (publisher) co_await publisher->close();
  if (subscriber) co_await subscriber->close();
  publisherDataChannel->reset();
  subscriberDataChannel->reset();

  // Calls still waiting would otherwise wait for their time-outs.
  rpc->roomDidDisconnect();
  // Done while state_ still holds the participants; the swap below takes them out of it.
  for (const auto& [identity, participant] : state_.remoteParticipants) ImplAccess::of(*participant).cleanUp();
  if (!isFullReconnect) {
    co_await unpublishAllLocal(localParticipant, true);
    ImplAccess::of(*localParticipant).cleanUp();
  }

  // Starts from defaults and copies what survives, so a field later added to State is reset by
  // each clean-up unless it is carried over here.
  State fresh;
  fresh.connectOptions = state_.connectOptions;
  fresh.roomOptions = state_.roomOptions;
  if (isFullReconnect) {
    fresh.url = state_.url;
    fresh.token = state_.token;
    fresh.nextReconnectMode = state_.nextReconnectMode;
    fresh.isReconnectingWithMode = state_.isReconnectingWithMode;
    fresh.connectionState = state_.connectionState;
  } else {
    fresh.connectionState = ConnectionState::disconnected;
    fresh.disconnectError = error;
  }
  // Read before the swap, because didChangeConnectionState compares it with the new state. After a
  // connected session this gives connected to disconnected; in a full reconnect both are equal and
  // no event follows.
  const ConnectionState old = state_.connectionState;
  // The participants are released outside any lock, after the new state is
  // published.
  std::swap(state_, fresh);
  publish();
  didChangeConnectionState(old);
}

// Stops both kinds of connect: the counter catches one still waiting in lifecycle_, the cancel
// catches the one running now. Callers run it on the queue, where submitConnect reads the counter.
void Room::Impl::stopConnecting() {
  ++disconnectRequests_;
  connectInFlight_.cancel();
}

awaitable<void> Room::Impl::disconnect() {
  // The Impl is passed as a parameter because a coroutine's parameters are copied into its frame,
  // whereas a lambda's captures live in the lambda object and may be gone when the body resumes.
  auto body = [](std::shared_ptr<Impl> self) -> awaitable<void> {
    // Before entering lifecycle_: the running connect occupies it, so a disconnect that queued
    // first would wait for that connect to finish by itself.
    self->stopConnecting();
    co_await self->lifecycle_.run([self]() { return self->disconnectSession(); });
  };
  co_await runOn(queue_.executor, body(shared_from_this()));
}

// The teardown for a Room being destroyed. It stops connects as disconnect does, but sends no
// leave message, and does nothing more when the room is already disconnected.
awaitable<void> Room::Impl::release() {
  auto body = [](std::shared_ptr<Impl> self) -> awaitable<void> {
    self->stopConnecting();
    co_await self->lifecycle_.run([self]() -> awaitable<void> {
      if (self->state_.connectionState != ConnectionState::disconnected) co_await self->cleanUp();
    });
  };
  co_await runOn(queue_.executor, body(shared_from_this()));
}

awaitable<void> Room::Impl::disconnectSession() {
  if (state_.connectionState == ConnectionState::disconnected) co_return;
  try {
    // Sent before cleanUp closes the signal connection it travels on. A failure is only logged,
    // because the local session has to end either way.
    co_await signalClient->sendLeave();
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("Failed to send leave with error: ") + e.what());
  }
  co_await cleanUp();
}

awaitable<std::string> Room::Impl::sid() {
  // Returns at once when the sid is known; otherwise the caller waits until sidCompleter_ is
  // completed.
  if (auto current = snapshot()->sid) co_return *current;
  std::string value = co_await sidCompleter_.wait();
  co_return value;
}

void Room::Impl::endSession(ZentrelError error) {
  // The session is named by its publisher transport: a late report must
  // not end a newer session.
  const auto session = state_.publisher;
  // No publisher means there is no session to end: the transports are not set up yet, or a
  // clean-up has already taken them out of the state.
  if (!session) return;
  auto body = [self = shared_from_this(), error = std::move(error), session]() -> awaitable<void> {
    // Checked again because other lifecycle work may have run first. If session A reports a loss
    // but a disconnect and a new connect have since produced B, the publishers differ and B is
    // left alone. Holding A's pointer also keeps its address from being reused, so the comparison
    // cannot match by accident.
    if (self->state_.connectionState != ConnectionState::connected || self->state_.publisher != session) co_return;
    co_await self->cleanUp(error);
  };
  // Nobody waits for this work, so an error from it is discarded.
  lifecycle_.post(std::move(body), [](std::exception_ptr) {});
}

// The closure copies the weak owner instead of the Impl, so a pending event keeps neither alive.
// The room is locked for each delegate, and the event is skipped once the Room is gone.
void Room::Impl::notify(std::function<void(RoomDelegate&, Room&)> event) {
  delegates.notify([owner = owner_, event = std::move(event)](RoomDelegate& delegate) {
    if (auto room = owner.lock()) event(delegate, *room);
  });
}

// Like the getters that follow, it reads the published snapshot and not state_, so participants
// can call it from outside the queue.
DataPublishOptions Room::Impl::defaultDataPublishOptions() const {
  return snapshot()->roomOptions.defaultDataPublishOptions;
}

VideoPublishOptions Room::Impl::defaultVideoPublishOptions() const {
  return snapshot()->roomOptions.defaultVideoPublishOptions;
}

RoomOptions Room::Impl::roomOptions() const { return snapshot()->roomOptions; }

ConnectionState Room::Impl::connectionState() const { return snapshot()->connectionState; }

awaitable<proto::TrackInfo> Room::Impl::sendAddTrack(proto::AddTrackRequest request) {
  // The signal client is given five of the request's fields; this callback then replaces its
  // message with the caller's whole request, so the remaining fields are sent too. The int only
  // satisfies the template's result type and is thrown away.
  std::function<int(proto::AddTrackRequest&)> populate = [request](proto::AddTrackRequest& out) {
    out = request;
    return 0;
  };
  auto [info, ignored] = co_await signalClient->sendAddTrack<int>(request.cid(), request.name(), request.type(),
                                                                  request.source(), request.encryption(), populate);
  co_return info;
}

awaitable<void> Room::Impl::sendSubscriptionPermission(bool allParticipants,
                                                       std::vector<ParticipantTrackPermission> permissions) {
  co_await signalClient->sendUpdateSubscriptionPermission(allParticipants, std::move(permissions));
}

awaitable<void> Room::Impl::sendMuteTrack(std::string trackSid, bool muted) {
  co_await signalClient->sendMuteTrack(std::move(trackSid), muted);
}

awaitable<void> Room::Impl::sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                   bool subscribe) {
  co_await signalClient->sendUpdateSubscription(std::move(participantSid), std::move(trackSid), subscribe);
}

awaitable<void> Room::Impl::sendUpdateTrackSettings(std::string trackSid, bool isEnabled, std::int32_t width,
                                                    std::int32_t height, proto::VideoQuality quality,
                                                    std::uint32_t preferredFPS) {
  co_await signalClient->sendUpdateTrackSettings(std::move(trackSid), isEnabled, width, height, quality, preferredFPS);
}

awaitable<void> Room::Impl::sendUpdateLocalAudioTrack(std::string trackSid,
                                                      std::vector<proto::AudioTrackFeature> features) {
  co_await signalClient->sendUpdateLocalAudioTrack(std::move(trackSid), std::move(features));
}

awaitable<void> Room::Impl::sendUpdateVideoLayers(std::string trackSid, std::vector<proto::VideoLayer> layers) {
  co_await signalClient->sendUpdateVideoLayers(std::move(trackSid), std::move(layers));
}

awaitable<void> Room::Impl::updateLocalParticipant(std::optional<std::string> name, std::optional<std::string> metadata,
                                                   std::optional<std::map<std::string, std::string>> attributes) {
  co_await signalClient->sendUpdateParticipant(std::move(name), std::move(metadata), std::move(attributes));
}

awaitable<void> Room::Impl::notifyPaced(std::function<void(RoomDelegate&, Room&)> event) {
  co_await delegates.notifyPaced([owner = owner_, event = std::move(event)](RoomDelegate& delegate) {
    if (auto room = owner.lock()) event(delegate, *room);
  });
}

// The change is published before the events are raised, so a delegate that reads connectionState
// gets the value it was told about.
void Room::Impl::setConnectionState(ConnectionState connectionState) {
  const ConnectionState old = std::exchange(state_.connectionState, connectionState);
  publish();
  didChangeConnectionState(old);
}

// Expects state_ to be changed and published already, which is why the old value is a parameter.
// An unchanged state raises nothing.
void Room::Impl::didChangeConnectionState(ConnectionState old) {
  const ConnectionState now = state_.connectionState;
  if (now == old) return;
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "connectionState: " + std::string(toString(old)) + " -> " + std::string(toString(now)) +
                 ", reconnectMode: " +
                 (state_.isReconnectingWithMode ? std::string(toString(*state_.isReconnectingWithMode))
                                                : std::string("none")));
  if (now == ConnectionState::reconnecting && !state_.isReconnectingWithMode) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "reconnectMode should not be .none");
  }
  // The general update goes out ahead of the specific event. For connecting to disconnected,
  // delegates are told of the update and then of the failed connect; from connected it is the
  // update and then the disconnect.
  notify([now, old](RoomDelegate& d, Room& room) { d.roomDidUpdateConnectionStateFrom(room, now, old); });
  switch (now) {
    case ConnectionState::disconnected:
      if (old == ConnectionState::connecting) {
        // The error is copied now, since the next connect resets state_ and may do so before the
        // delegates run.
        notify([error = state_.disconnectError](RoomDelegate& d, Room& room) {
          d.roomDidFailToConnectWithError(room, error);
        });
      } else {
        notify([error = state_.disconnectError](RoomDelegate& d, Room& room) {
          d.roomDidDisconnectWithError(room, error);
        });
      }
      break;
    case ConnectionState::reconnecting:
      notify([](RoomDelegate& d, Room& room) { d.roomIsReconnecting(room); });
      break;
    case ConnectionState::connected:
      // The old state tells a recovered session from a new one: only reconnecting to connected
      // counts as a reconnect.
      if (old == ConnectionState::reconnecting) {
        notify([](RoomDelegate& d, Room& room) { d.roomDidReconnect(room); });
      } else {
        notify([](RoomDelegate& d, Room& room) { d.roomDidConnect(room); });
      }
      break;
    case ConnectionState::connecting:
      break;
  }
}

// The fields are stored in any connection state, but events are raised only while connected, so
// the values that arrive during a connect are taken in silently.
void Room::Impl::updateRoomInfo(const proto::Room& room) {
  const auto oldMetadata = state_.metadata;
  const bool wasRecording = state_.isRecording;
  state_.metadata = room.metadata();
  state_.isRecording = room.active_recording();
  state_.numParticipants = static_cast<int>(room.num_participants());
  state_.numPublishers = static_cast<int>(room.num_publishers());
  publish();
  if (state_.connectionState != ConnectionState::connected) return;
  const std::string& metadata = *state_.metadata;
  // Empty text counts as no metadata the first time: none to "" is silent, none to "x" raises the
  // event, and so does "x" to "".
  if (oldMetadata ? *oldMetadata != metadata : !metadata.empty()) {
    notify([metadata](RoomDelegate& d, Room& r) { d.roomDidUpdateMetadata(r, metadata); });
  }
  if (state_.isRecording != wasRecording) {
    notify([value = state_.isRecording](RoomDelegate& d, Room& r) { d.roomDidUpdateIsRecording(r, value); });
  }
}

// Runs the block once the state meets `when`, or drops it if `removeWhen` is met first. If the
// snapshot already matches, the block runs on the caller's thread before this returns, without a
// look at removeWhen; otherwise it runs later on the queue, so it must suit either thread.
void Room::Impl::execute(Condition when, Condition removeWhen, std::function<void()> block) {
  if (when(*snapshot())) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] executing immediately...");
    block();
    return;
  }
  boost::asio::post(queue_.executor, [weak = weak_from_this(), when = std::move(when),
                                      removeWhen = std::move(removeWhen), block = std::move(block)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // The state may have changed since the check above, with no later change
    // to pick the entry up: look again, here on the queue.
    if (removeWhen(self->state_)) return;
    if (when(self->state_)) {
      ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] executing immediately...");
      block();
      return;
    }
    ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] enqueuing entry...");
    // Added on the queue, where processPendingBlocks also works through the list, so the list has
    // no lock of its own.
    self->queuedBlocks_.push_back({std::move(when), std::move(removeWhen), std::move(block)});
  });
}

// Waits until work queued so far has run, by sending an empty task through the inbox, then
// lifecycle_, then the queue. The order matters, as each stage can create work for the next.
// Entries whose condition is still unmet stay queued.
awaitable<void> Room::Impl::drainPendingBlocks() {
  // Events first: they may end a session, which is lifecycle work.
  co_await inbox_->notify([]() -> awaitable<void> { co_return; });
  co_await lifecycle_.run([]() -> awaitable<void> { co_return; });
  auto done = std::make_shared<AsyncCompleter<Void>>("Pending blocks", std::nullopt);
  boost::asio::post(queue_.executor, [done] { done->resume(Void{}); });
  co_await done->wait();
}

void Room::Impl::processPendingBlocks() {
  if (queuedBlocks_.empty()) return;
  // Later, not inside the change: an entry's block may change the state.
  boost::asio::post(queue_.executor, [weak = weak_from_this(), state = snapshot()] {
    auto self = weak.lock();
    if (!self || self->queuedBlocks_.empty()) return;
    ZT_LOG_OBJ(LogLevel::debug, "Room",
               "[execution control] processing pending entries (" + std::to_string(self->queuedBlocks_.size()) +
                   ")...");
    std::vector<ConditionalExecutionEntry> keep;
    // The list is emptied first, so entries added while a block runs go into a new list and do not
    // disturb this loop.
    for (auto& entry : std::exchange(self->queuedBlocks_, {})) {
      // Tested first, so an entry that meets both conditions is dropped without running.
      if (entry.removeCondition(*state)) continue;
      if (entry.executeCondition(*state)) {
        ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] condition matching block...");
        entry.block();
        continue;
      }
      keep.push_back(std::move(entry));
    }
    // Entries an entry's block added meanwhile go after the ones kept.
    keep.insert(keep.end(), std::make_move_iterator(self->queuedBlocks_.begin()),
                std::make_move_iterator(self->queuedBlocks_.end()));
    self->queuedBlocks_ = std::move(keep);
  });
}

// Room --------------------------------------------------------------------------

std::shared_ptr<Room> Room::create(std::shared_ptr<RoomDelegate> delegate, std::optional<ConnectOptions> connectOptions,
                                   std::optional<RoomOptions> roomOptions) {
  auto room = std::shared_ptr<Room>(new Room(Impl::create(std::move(connectOptions), std::move(roomOptions))));
  // The owner can only be set once a shared_ptr to the Room exists. It comes before the delegate
  // is added, because an event raised without an owner is skipped.
  room->impl_->setOwner(room);
  if (delegate) room->impl_->delegates.add(delegate);
  return room;
}

Room::Room(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Room::~Room() {
  // Never blocks (the room may go away inside one of its own callbacks):
  // the session ends on the library's threads, holding the state it needs.
  auto release = [](std::shared_ptr<Impl> impl) -> awaitable<void> {
    try {
      co_await impl->release();
    } catch (const std::exception& e) {
      // The task has no caller left to receive the error, so it is logged.
      ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Clean-up on release failed: ") + e.what());
    }
  };
  spawnTask(release(impl_));
}

void Room::connect(const std::string& url, const std::string& token, std::optional<ConnectOptions> connectOptions,
                   std::optional<RoomOptions> roomOptions) {
  blockOn(impl_->connect(url, token, std::move(connectOptions), std::move(roomOptions)));
}

void Room::disconnect() { blockOn(impl_->disconnect()); }

void Room::addDelegate(const std::shared_ptr<RoomDelegate>& delegate) { impl_->delegates.add(delegate); }
void Room::removeDelegate(const std::shared_ptr<RoomDelegate>& delegate) { impl_->delegates.remove(delegate); }
void Room::removeAllDelegates() { impl_->delegates.removeAllDelegates(); }

std::string Room::sid() { return blockOn(impl_->sid()); }
// Each getter takes a snapshot of its own, so two calls in a row may describe different moments.
// Unlike sid(), this one does not wait: it is empty until the sid is known.
std::optional<std::string> Room::currentSid() const { return impl_->snapshot()->sid; }
std::optional<std::string> Room::name() const { return impl_->snapshot()->name; }
std::optional<std::string> Room::metadata() const { return impl_->snapshot()->metadata; }
std::optional<std::string> Room::serverVersion() const {
  auto info = impl_->snapshot()->serverInfo;
  return info ? std::optional<std::string>(info->version()) : std::nullopt;
}
std::optional<std::string> Room::serverRegion() const {
  auto info = impl_->snapshot()->serverInfo;
  return info ? std::optional<std::string>(info->region()) : std::nullopt;
}
std::optional<std::string> Room::serverNodeId() const {
  auto info = impl_->snapshot()->serverInfo;
  return info ? std::optional<std::string>(info->node_id()) : std::nullopt;
}
std::optional<std::string> Room::url() const { return impl_->snapshot()->url; }
std::optional<std::string> Room::token() const { return impl_->snapshot()->token; }
ConnectionState Room::connectionState() const { return impl_->snapshot()->connectionState; }
std::optional<ZentrelError> Room::disconnectError() const { return impl_->snapshot()->disconnectError; }
bool Room::isRecording() const { return impl_->snapshot()->isRecording; }
int Room::maxParticipants() const { return impl_->snapshot()->maxParticipants; }
int Room::participantCount() const { return impl_->snapshot()->numParticipants; }
int Room::publishersCount() const { return impl_->snapshot()->numPublishers; }
ConnectOptions Room::connectOptions() const { return impl_->snapshot()->connectOptions; }
RoomOptions Room::roomOptions() const { return impl_->snapshot()->roomOptions; }
std::shared_ptr<LocalParticipant> Room::localParticipant() const { return impl_->localParticipant; }
std::map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> Room::remoteParticipants() const {
  return impl_->snapshot()->remoteParticipants;
}
std::map<ParticipantIdentity, std::shared_ptr<Participant>> Room::allParticipants() const {
  std::map<ParticipantIdentity, std::shared_ptr<Participant>> all;
  for (auto& [identity, participant] : remoteParticipants()) all.emplace(identity, participant);
  // Left out while the local participant has no identity. emplace does not overwrite, so a remote
  // participant with the same identity would keep its place.
  if (auto identity = impl_->localParticipant->identity()) all.emplace(*identity, impl_->localParticipant);
  return all;
}
std::vector<std::shared_ptr<Participant>> Room::activeSpeakers() const {
  return impl_->snapshot()->activeSpeakers;
}

void Room::registerRpcMethod(const std::string& method, RpcHandler handler) {
  impl_->rpc->registerRpcMethod(method, std::move(handler));
}
void Room::unregisterRpcMethod(const std::string& method) { impl_->rpc->unregisterRpcMethod(method); }
bool Room::isRpcMethodRegistered(const std::string& method) const { return impl_->rpc->isRpcMethodRegistered(method); }

void Room::debugSimulate(SimulateScenario scenario) {
  if (scenario.kind == SimulateScenario::Kind::quickReconnect || scenario.kind == SimulateScenario::Kind::fullReconnect) {
    throw ZentrelError(ZentrelErrorType::invalidState, "Reconnection is not supported yet");
  }
  blockOn(impl_->signalClient->sendSimulate(scenario));
}

// There are no local video tracks to suspend or resume until publishing
// exists; the hooks are the application's entry points for that.
namespace {

// Suspends (or resumes) every local video publication, in a task: the
// application's notification returns at once.
void suspendLocalVideo(const std::shared_ptr<LocalParticipant>& participant, bool suspend) {
  auto body = [](std::vector<std::shared_ptr<LocalTrackPublication>> publications, bool suspend) -> awaitable<void> {
    for (const auto& publication : publications) {
      auto& impl = LocalTrackPublicationImpl::of(*publication);
      // Caught for each publication, so one that fails does not keep the rest from being handled.
      try {
        if (suspend) {
          co_await impl.suspend();
        } else {
          co_await impl.resume();
        }
      } catch (const std::exception& e) {
        ZT_LOG_OBJ(LogLevel::error, "Room",
                   std::string(suspend ? "Failed to suspend video track with error: "
                                       : "Failed to resumed video track with error: ") +
                       e.what());
      }
    }
  };
  // The list of publications is taken here, at the call; a track published after that is not
  // touched by this task.
  spawnTask(body(participant->localVideoTracks(), suspend));
}

}  // namespace

void Room::applicationDidEnterBackground() {
  // The option decides only about suspending. Resuming does not look at it, so turning it off
  // while in the background cannot leave tracks suspended.
  if (!impl_->roomOptions().suspendLocalVideoTracksInBackground) return;
  suspendLocalVideo(impl_->localParticipant, true);
}

// Resumes only what the background suspended: a track the user muted
// stays muted.
void Room::applicationWillEnterForeground() { suspendLocalVideo(impl_->localParticipant, false); }

// Starts the disconnect and returns without waiting for it; the task holds the Impl, so the work
// does not depend on the Room staying alive.
void Room::applicationWillTerminate() {
  auto body = [](std::shared_ptr<Impl> impl) -> awaitable<void> { co_await impl->disconnect(); };
  spawnTask(body(impl_));
}

}  // namespace zentrel
