#include "room/room_impl.h"
#include "support/impl_access.h"
#include "data/rpc_endpoint.h"

#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "participant/participant_impl.h"
#include "signal/platform_info.h"
#include "signal/url.h"
#include "support/block_on.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string errorText(const std::optional<ZentrelError>& error) {
  return error ? std::string(error->what()) : std::string("none");
}

}  // namespace

// Room::Impl ------------------------------------------------------------------

std::shared_ptr<Room::Impl> Room::Impl::create(std::optional<ConnectOptions> connectOptions,
                                               std::optional<RoomOptions> roomOptions) {
  auto impl = std::shared_ptr<Impl>(new Impl());
  impl->state.mutate([&](State& s) {
    if (connectOptions) s.connectOptions = *connectOptions;
    if (roomOptions) s.roomOptions = *roomOptions;
  });
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "sdk: " + std::string(ZentrelSDK::version) + ", os: " + PlatformInfo::osName() + "(" +
                 PlatformInfo::osVersion() + "), modelId: " + PlatformInfo::deviceModel().value_or("unknown"));
  impl->signalClient->setDelegate(impl);
  impl->publisherDataChannel = DataChannelPair::create(impl);
  impl->subscriberDataChannel = DataChannelPair::create(impl);
  std::weak_ptr<Impl> weak = impl;
  impl->localParticipant = Participant::Impl::makeLocal(weak);
  auto sendRpcPacket = [weak](proto::DataPacket packet) -> awaitable<void> {
    auto self = weak.lock();
    if (!self) throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
    co_await self->send(std::move(packet));
  };
  impl->rpc = RpcEndpoint::create(sendRpcPacket);
  // The callback runs under the state's lock, so it must not lock a weak
  // reference: that could make the last one and destroy the room inside its
  // own lock. The state record is this room's alone (never copied out), so
  // the callback cannot outlive the room.
  impl->state.setOnDidMutate([raw = impl.get()](const State& newState, const State& oldState) {
    raw->onStateDidMutate(newState, oldState);
  });
  return impl;
}

Room::Impl::~Impl() {
  signalClient->cleanUp();
  publisherDataChannel->reset();
  subscriberDataChannel->reset();
}

awaitable<void> Room::Impl::connect(std::string url, std::string token, std::optional<ConnectOptions> connectOptions,
                                    std::optional<RoomOptions> roomOptions) {
  const auto parsed = Url::parse(url);
  const bool knownScheme = parsed && (parsed->scheme == "ws" || parsed->scheme == "wss" ||
                                      parsed->scheme == "https" || parsed->scheme == "http");
  if (!knownScheme || parsed->host.empty()) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "URL parse failed");
    throw ZentrelError(ZentrelErrorType::failedToParseUrl);
  }
  std::uint64_t disconnectsBefore = 0;
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    disconnectsBefore = disconnectRequests_;
  }
  auto body = [self = shared_from_this(), url = std::move(url), token = std::move(token), connectOptions,
               roomOptions, disconnectsBefore]() -> awaitable<void> {
    // The connect runs as a task of its own so that a disconnect can stop it.
    Task<void> task;
    {
      std::lock_guard<std::mutex> lock(self->lifecycleMutex_);
      // A disconnect asked for since the call: this connect never starts.
      if (self->disconnectRequests_ != disconnectsBefore) throw ZentrelError(ZentrelErrorType::cancelled);
      self->connectAbortError_.reset();
      task = spawnTask(self->connectSession(url, token, connectOptions, roomOptions));
      self->connectInFlight_ = task;
    }
    std::exception_ptr failure;
    try {
      co_await task.value();
    } catch (...) {
      failure = normalizeCancellation(std::current_exception());
    }
    if (!task.isFinished()) {
      // Our own caller was cancelled: stop the connect and let it clean up
      // before the next connect or disconnect starts.
      task.cancel();
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await task.wait();
    }
    {
      std::lock_guard<std::mutex> lock(self->lifecycleMutex_);
      self->connectInFlight_ = TaskHandle();
    }
    if (failure) std::rethrow_exception(failure);
  };
  co_await lifecycle_.run(std::move(body));
}

void Room::Impl::abortConnect(ZentrelError error) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!connectInFlight_ || connectInFlight_.isFinished()) return;
  if (!connectAbortError_) connectAbortError_ = std::move(error);
  connectInFlight_.cancel();
}

awaitable<void> Room::Impl::connectSession(std::string url, std::string token,
                                           std::optional<ConnectOptions> connectOptions,
                                           std::optional<RoomOptions> roomOptions) {
  ZT_LOG_OBJ(LogLevel::info, "Room", "Connecting to room...");
  state.mutate([&](State& s) {
    if (roomOptions && *roomOptions != s.roomOptions) s.roomOptions = *roomOptions;
    if (connectOptions && *connectOptions != s.connectOptions) s.connectOptions = *connectOptions;
  });

  co_await cleanUp();
  co_await checkCancellation();
  state.mutate([](State& s) { s.connectionState = ConnectionState::connecting; });

  // Preparing the microphone while connecting comes with audio publishing.
  const bool enableMicrophone = state.read([](const State& s) { return s.connectOptions.enableMicrophone; });
  ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("Concurrent enable microphone mode: ") + boolText(enableMicrophone));

  std::exception_ptr failure;
  try {
    co_await fullConnectSequence(url, token);
    ZT_LOG_OBJ(LogLevel::debug, "Room", "Connect sequence completed");
    co_await checkCancellation();
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (failure && isZentrelError(failure, ZentrelErrorType::cancelled)) {
    // Stopped because the session it was building is gone: say why.
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (connectAbortError_) failure = std::make_exception_ptr(*connectAbortError_);
  }
  if (failure) {
    // The clean-up must run to its end even when the connect was cancelled.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await cleanUp(ZentrelError::from(failure));
    std::rethrow_exception(failure);
  }

  state.mutate([&](State& s) {
    s.url = url;
    s.token = token;
    s.connectionState = ConnectionState::connected;
  });
  const auto snapshot = state.copy();
  ZT_LOG_OBJ(LogLevel::info, "Room",
             "Connected to Room(sid: " + snapshot.sid.value_or("nil") + ", name: " + snapshot.name.value_or("nil") +
                 ")");
}

awaitable<void> Room::Impl::fullConnectSequence(std::string url, std::string token) {
  const auto snapshot = state.copy();
  SignalConnectOptions options;
  options.protocolVersion = snapshot.connectOptions.protocolVersion;
  options.autoSubscribe = snapshot.connectOptions.autoSubscribe;
  options.socketConnectTimeoutInterval = snapshot.connectOptions.socketConnectTimeoutInterval;

  SignalConnectResponse response = co_await signalClient->connect(
      url, token, options, snapshot.isReconnectingWithMode, std::nullopt, snapshot.roomOptions.adaptiveStream);
  state.mutate([](State& s) {
    s.signalJoined = true;
    s.connectStopwatch.split("signal");
  });
  // A signal connection lost from here on stops this connect; one lost
  // before the line above went unseen, so look.
  if (signalClient->connectionState() == ConnectionState::disconnected) {
    throw signalClient->disconnectError().value_or(
        ZentrelError(ZentrelErrorType::network, "Signal connection closed"));
  }
  co_await checkCancellation();

  const bool negotiateNow = co_await configureTransports(std::move(response));
  co_await checkCancellation();
  co_await signalClient->resumeQueues();
  // Only now: an offer made while the request queue is still suspended
  // would be refused, however short the negotiation debounce.
  if (negotiateNow) publisherShouldNegotiate();

  co_await primaryTransportConnectedCompleter.wait(snapshot.connectOptions.primaryTransportConnectTimeout);
  co_await checkCancellation();
  const auto stopwatch = state.mutate([](State& s) {
    s.connectStopwatch.split("engine");
    return s.connectStopwatch;
  });
  ZT_LOG_OBJ(LogLevel::debug, "Room", stopwatch.description());
}

awaitable<void> Room::Impl::cleanUp(std::optional<ZentrelError> error, bool isFullReconnect) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             "withError: " + errorText(error) + ", isFullReconnect: " + boolText(isFullReconnect));
  // The transports leave the state first: the events this clean-up causes
  // (the signal connection closing) then find no live session to end.
  const auto transports = state.mutate([](State& s) {
    auto taken = std::make_pair(std::move(s.publisher), std::move(s.subscriber));
    s.hasPublished = false;
    s.publisher.reset();
    s.subscriber.reset();
    return taken;
  });
  sidCompleter_.reset();
  primaryTransportConnectedCompleter.reset();
  publisherTransportConnectedCompleter.reset();

  signalClient->cleanUp(error);

  publisherDataChannel->reset();
  subscriberDataChannel->reset();
  if (transports.first) co_await transports.first->close();
  if (transports.second) co_await transports.second->close();

  // Calls still waiting would otherwise wait for their time-outs.
  rpc->roomDidDisconnect();
  const auto remotes = state.get(&State::remoteParticipants);
  for (const auto& [identity, participant] : remotes) ImplAccess::of(*participant).cleanUp();
  if (!isFullReconnect) ImplAccess::of(*localParticipant).cleanUp();

  state.mutate([&](State& s) {
    State fresh;
    fresh.connectOptions = s.connectOptions;
    fresh.roomOptions = s.roomOptions;
    if (isFullReconnect) {
      fresh.url = s.url;
      fresh.token = s.token;
      fresh.nextReconnectMode = s.nextReconnectMode;
      fresh.isReconnectingWithMode = s.isReconnectingWithMode;
      fresh.connectionState = s.connectionState;
    } else {
      fresh.connectionState = ConnectionState::disconnected;
      fresh.disconnectError = error;
    }
    s = std::move(fresh);
  });
}

void Room::Impl::stopConnecting() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  ++disconnectRequests_;
  connectInFlight_.cancel();
}

awaitable<void> Room::Impl::disconnect() {
  stopConnecting();
  co_await lifecycle_.run([self = shared_from_this()]() { return self->disconnectSession(); });
}

awaitable<void> Room::Impl::release() {
  stopConnecting();
  co_await lifecycle_.run([self = shared_from_this()]() -> awaitable<void> {
    if (self->state.get(&State::connectionState) != ConnectionState::disconnected) co_await self->cleanUp();
  });
}

awaitable<void> Room::Impl::disconnectSession() {
  if (state.get(&State::connectionState) == ConnectionState::disconnected) co_return;
  try {
    co_await signalClient->sendLeave();
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("Failed to send leave with error: ") + e.what());
  }
  co_await cleanUp();
}

awaitable<std::string> Room::Impl::sid() {
  if (auto current = state.get(&State::sid)) co_return *current;
  std::string value = co_await sidCompleter_.wait();
  co_return value;
}

void Room::Impl::endSession(ZentrelError error) {
  // The session is named by its publisher transport: a late report must
  // not end a newer session.
  const auto session = state.get(&State::publisher);
  if (!session) return;
  auto body = [self = shared_from_this(), error = std::move(error), session]() -> awaitable<void> {
    const bool live = self->state.read([&](const State& s) {
      return s.connectionState == ConnectionState::connected && s.publisher == session;
    });
    if (!live) co_return;
    co_await self->cleanUp(error);
  };
  lifecycle_.post(std::move(body), [](std::exception_ptr) {});
}

void Room::Impl::notify(std::function<void(RoomDelegate&, Room&)> event) {
  delegates.notify([owner = owner_, event = std::move(event)](RoomDelegate& delegate) {
    if (auto room = owner.lock()) event(delegate, *room);
  });
}

DataPublishOptions Room::Impl::defaultDataPublishOptions() const {
  return state.read([](const State& s) { return s.roomOptions.defaultDataPublishOptions; });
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

// Runs inside the state's lock, after every change: never reads the state.
void Room::Impl::onStateDidMutate(const State& newState, const State& oldState) {
  if (newState.sid && newState.sid != oldState.sid) sidCompleter_.resume(*newState.sid);

  if (newState.connectionState == ConnectionState::reconnecting && !newState.isReconnectingWithMode) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "reconnectMode should not be .none");
  }
  if (newState.connectionState == ConnectionState::connected) {
    if (newState.metadata && ((!oldState.metadata && !newState.metadata->empty()) ||
                              (oldState.metadata && *oldState.metadata != *newState.metadata))) {
      notify([metadata = *newState.metadata](RoomDelegate& d, Room& room) { d.roomDidUpdateMetadata(room, metadata); });
    }
    if (newState.isRecording != oldState.isRecording) {
      notify([value = newState.isRecording](RoomDelegate& d, Room& room) { d.roomDidUpdateIsRecording(room, value); });
    }
  }

  if (newState.connectionState != oldState.connectionState ||
      newState.isReconnectingWithMode != oldState.isReconnectingWithMode) {
    ZT_LOG_OBJ(LogLevel::debug, "Room",
               "connectionState: " + std::string(toString(oldState.connectionState)) + " -> " +
                   std::string(toString(newState.connectionState)) + ", reconnectMode: " +
                   (newState.isReconnectingWithMode ? std::string(toString(*newState.isReconnectingWithMode))
                                                    : std::string("none")));
  }

  if (newState.connectionState != oldState.connectionState) {
    const auto state = newState.connectionState;
    const auto old = oldState.connectionState;
    notify([state, old](RoomDelegate& d, Room& room) { d.roomDidUpdateConnectionStateFrom(room, state, old); });
    switch (state) {
      case ConnectionState::disconnected:
        if (old == ConnectionState::connecting) {
          notify([error = newState.disconnectError](RoomDelegate& d, Room& room) {
            d.roomDidFailToConnectWithError(room, error);
          });
        } else {
          notify([error = newState.disconnectError](RoomDelegate& d, Room& room) {
            d.roomDidDisconnectWithError(room, error);
          });
        }
        break;
      case ConnectionState::reconnecting:
        notify([](RoomDelegate& d, Room& room) { d.roomIsReconnecting(room); });
        break;
      case ConnectionState::connected:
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

  if (newState.isReconnectingWithMode && newState.isReconnectingWithMode != oldState.isReconnectingWithMode) {
    notify([mode = *newState.isReconnectingWithMode](RoomDelegate& d, Room& room) {
      d.roomDidUpdateReconnectMode(room, mode);
    });
  }

  processPendingBlocks(newState);
}

void Room::Impl::execute(Condition when, Condition removeWhen, std::function<void()> block) {
  if (when(state.copy())) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] executing immediately...");
    block();
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  boost::asio::post(blockProcessQueue_.executor, [weak, when = std::move(when), removeWhen = std::move(removeWhen),
                                                  block = std::move(block)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // The state may have changed since the check above, with no later change
    // to pick the entry up: look again, here on the queue.
    const auto current = self->state.copy();
    if (removeWhen(current)) return;
    if (when(current)) {
      ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] executing immediately...");
      block();
      return;
    }
    ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] enqueuing entry...");
    self->queuedBlocks_.push_back({std::move(when), std::move(removeWhen), std::move(block)});
  });
}

awaitable<void> Room::Impl::drainPendingBlocks() {
  co_await lifecycle_.run([]() -> awaitable<void> { co_return; });
  auto done = std::make_shared<AsyncCompleter<Void>>("Pending blocks", std::nullopt);
  boost::asio::post(blockProcessQueue_.executor, [done] { done->resume(Void{}); });
  co_await done->wait();
}

void Room::Impl::processPendingBlocks(const State& newState) {
  std::weak_ptr<Impl> weak = weak_from_this();
  boost::asio::post(blockProcessQueue_.executor, [weak, newState] {
    auto self = weak.lock();
    if (!self || self->queuedBlocks_.empty()) return;
    ZT_LOG_OBJ(LogLevel::debug, "Room",
               "[execution control] processing pending entries (" + std::to_string(self->queuedBlocks_.size()) +
                   ")...");
    std::vector<ConditionalExecutionEntry> keep;
    for (auto& entry : self->queuedBlocks_) {
      if (entry.removeCondition(newState)) continue;
      if (entry.executeCondition(newState)) {
        ZT_LOG_OBJ(LogLevel::debug, "Room", "[execution control] condition matching block...");
        entry.block();
        continue;
      }
      keep.push_back(std::move(entry));
    }
    self->queuedBlocks_ = std::move(keep);
  });
}

// Room --------------------------------------------------------------------------

std::shared_ptr<Room> Room::create(std::shared_ptr<RoomDelegate> delegate, std::optional<ConnectOptions> connectOptions,
                                   std::optional<RoomOptions> roomOptions) {
  auto room = std::shared_ptr<Room>(new Room(Impl::create(std::move(connectOptions), std::move(roomOptions))));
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
std::optional<std::string> Room::currentSid() const { return impl_->state.get(&Impl::State::sid); }
std::optional<std::string> Room::name() const { return impl_->state.get(&Impl::State::name); }
std::optional<std::string> Room::metadata() const { return impl_->state.get(&Impl::State::metadata); }
std::optional<std::string> Room::serverVersion() const {
  auto info = impl_->state.get(&Impl::State::serverInfo);
  return info ? std::optional<std::string>(info->version()) : std::nullopt;
}
std::optional<std::string> Room::serverRegion() const {
  auto info = impl_->state.get(&Impl::State::serverInfo);
  return info ? std::optional<std::string>(info->region()) : std::nullopt;
}
std::optional<std::string> Room::serverNodeId() const {
  auto info = impl_->state.get(&Impl::State::serverInfo);
  return info ? std::optional<std::string>(info->node_id()) : std::nullopt;
}
std::optional<std::string> Room::url() const { return impl_->state.get(&Impl::State::url); }
std::optional<std::string> Room::token() const { return impl_->state.get(&Impl::State::token); }
ConnectionState Room::connectionState() const { return impl_->state.get(&Impl::State::connectionState); }
std::optional<ZentrelError> Room::disconnectError() const { return impl_->state.get(&Impl::State::disconnectError); }
bool Room::isRecording() const { return impl_->state.get(&Impl::State::isRecording); }
int Room::maxParticipants() const { return impl_->state.get(&Impl::State::maxParticipants); }
int Room::participantCount() const { return impl_->state.get(&Impl::State::numParticipants); }
int Room::publishersCount() const { return impl_->state.get(&Impl::State::numPublishers); }
ConnectOptions Room::connectOptions() const { return impl_->state.get(&Impl::State::connectOptions); }
RoomOptions Room::roomOptions() const { return impl_->state.get(&Impl::State::roomOptions); }
std::shared_ptr<LocalParticipant> Room::localParticipant() const { return impl_->localParticipant; }
std::map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> Room::remoteParticipants() const {
  return impl_->state.get(&Impl::State::remoteParticipants);
}
std::map<ParticipantIdentity, std::shared_ptr<Participant>> Room::allParticipants() const {
  std::map<ParticipantIdentity, std::shared_ptr<Participant>> all;
  for (auto& [identity, participant] : remoteParticipants()) all.emplace(identity, participant);
  if (auto identity = impl_->localParticipant->identity()) all.emplace(*identity, impl_->localParticipant);
  return all;
}
std::vector<std::shared_ptr<Participant>> Room::activeSpeakers() const {
  return impl_->state.get(&Impl::State::activeSpeakers);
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
void Room::applicationDidEnterBackground() {}
void Room::applicationWillEnterForeground() {}

void Room::applicationWillTerminate() {
  auto body = [](std::shared_ptr<Impl> impl) -> awaitable<void> { co_await impl->disconnect(); };
  spawnTask(body(impl_));
}

}  // namespace zentrel
