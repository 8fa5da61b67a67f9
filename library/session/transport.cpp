/*
 * Drives one peer connection through offers, answers, ICE candidates and shutdown, and turns the
 * engine's callbacks into awaitables and delegate events. Negotiation steps run on the strand
 * `executor_`, but they interleave at every `co_await`, so `offerInProgress_`, `reNegotiate_` and
 * `isRestartingIce_` carry the state from one step to the next. An offer goes out through
 * `offerStep` to the `onOffer_` callback; its answer comes back through `setRemoteDescription`,
 * which releases held candidates and makes a postponed offer. A transport has to come from
 * `create`, because the methods use `pc_` without checking it.
 */
#include "session/transport.h"

#include <atomic>

#include "engine/engine_queue.h"
#include "support/run_on.h"
#include "support/task.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

namespace zentrel {

namespace {

using boost::asio::awaitable;

// Awaits an engine operation that reports through a completion called on an
// engine thread: the awaiting coroutine resumes on its own executor.
template <class Start, class... Args>
awaitable<void> awaitEngine(Start start, std::tuple<Args...>* result) {
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::tuple<Args...>)>;
  auto initiate = [start = std::move(start)](auto handler) {
    // A handler with no executor of its own resumes on the shared pool.
    Executor resume = boost::asio::get_associated_executor(handler, Executors::shared());
    // The handler can only be moved, while `std::function` needs a copyable callable, so the
    // copies of `deliver` share one handler.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto deliver = [shared, resume](std::exception_ptr error, std::tuple<Args...> values) {
      // Posting, rather than calling directly, keeps the coroutine off the engine's thread, even
      // when the engine completes inside `start`.
      boost::asio::post(resume, [shared, error, values = std::move(values)]() mutable {
        // Invoking the handler consumes it, so an operation must report its completion only once.
        std::move (*shared)(error, std::move(values));
      });
    };
    try {
      std::function<void(std::exception_ptr, Args...)> done = [deliver](std::exception_ptr error, Args... args) {
        deliver(error, std::tuple<Args...>(std::move(args)...));
      };
      start(std::move(done));
    } catch (...) {
      // An exception thrown while starting takes the same route as a reported one, so the caller
      // sees both at its `co_await`. The values are default-constructed, which each result type
      // must allow.
      deliver(std::current_exception(), std::tuple<Args...>());
    }
  };
  *result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, std::tuple<Args...>)>(
      initiate, boost::asio::use_awaitable);
}

// For operations that report only an error: the empty tuple makes `Args` empty, and a non-null
// error is rethrown here.
awaitable<void> awaitCompletion(std::function<void(rtc::PeerConnection::Completion)> start) {
  std::tuple<> none;
  co_await awaitEngine(
      [start = std::move(start)](std::function<void(std::exception_ptr)> done) { start(std::move(done)); }, &none);
}

std::string describeStreams(const std::vector<std::shared_ptr<rtc::MediaStream>>& streams) {
  std::ostringstream out;
  for (const auto& stream : streams) {
    // The hash is taken from the object's address, so two stream objects with the same id can
    // still be told apart in the log.
    out << " stream(hash: " << std::hash<const void*>()(stream.get()) << ", id: " << stream->streamId()
        << ", videoTracks: " << stream->videoTracks().size() << ", audioTracks: " << stream->audioTracks().size()
        << ")";
  }
  return out.str();
}

}  // namespace

// -- creation ----------------------------------------------------------------------

namespace {
// In seconds, so 0.02 is 20 ms. One value serves the whole process, and being atomic it can be
// read and set from different threads without a lock.
std::atomic<double> negotiationDebounce{0.02};
}  // namespace

double Transport::negotiationDebounceSeconds() { return negotiationDebounce.load(); }

void Transport::setNegotiationDebounceSeconds(double seconds) { negotiationDebounce.store(seconds); }

Transport::Transport(proto::SignalTarget target, bool primary)
    : target(target), isPrimary(primary), executor_(Executors::makeStrand()) {}

// Works in two phases: the object must already be owned by a shared pointer before the connection
// is made, since the connection is given a weak reference to it as its event receiver.
awaitable<std::shared_ptr<Transport>> Transport::create(rtc::Configuration configuration,
                                                        proto::SignalTarget target, bool primary,
                                                        std::shared_ptr<TransportDelegate> delegate,
                                                        rtc::PeerConnectionFactory* factory) {
  std::shared_ptr<Transport> transport(new Transport(target, primary));
  // Weak because the transport owns the connection; a strong reference back would keep both alive
  // forever.
  std::weak_ptr<rtc::PeerConnectionDelegate> receiver = transport;
  auto make = [configuration = std::move(configuration), receiver, factory]() {
    // A null `factory` selects the shared one. The choice is made inside the closure, so it
    // happens on the engine queue.
    rtc::PeerConnectionFactory& engine = factory ? *factory : rtc::PeerConnectionFactory::shared();
    rtc::MediaConstraints constraints;
    constraints.optional[rtc::kMediaConstraintsDtlsSrtpKeyAgreement] = rtc::kMediaConstraintsValueTrue;
    return engine.peerConnection(configuration, constraints, receiver);
  };
  std::shared_ptr<rtc::PeerConnection> pc = co_await rtc::EngineQueue::shared().run(std::move(make));
  if (!pc) throw ZentrelError(ZentrelErrorType::webRTC, "Failed to create PeerConnection");
  transport->pc_ = std::move(pc);
  // Added only after the connection exists, so a failed creation registers no delegate.
  if (delegate) transport->delegates_.add(delegate);
  co_return transport;
}

Transport::~Transport() {
  debounce_.cancel();
  // Not closed by its owner: stop listening and let the engine tear the
  // connection down on its own queue.
  if (pc_ && !closed_) {
    // The delegate goes first: the event handlers call `shared_from_this()`, which throws once the
    // last owner is gone.
    pc_->setDelegate({});
    pc_->close();
  }
}

std::string Transport::targetName() const { return proto::SignalTarget_Name(target); }

void Transport::setOnOffer(OnOffer onOffer) {
  // `offerStep` reads the callback under the same mutex, so it can be replaced from another thread
  // while an offer is starting.
  std::lock_guard<std::mutex> lock(mutex_);
  onOffer_ = std::move(onOffer);
}

template <class T>
awaitable<T> Transport::onExecutor(awaitable<T> body) {
  return runOn(executor_, std::move(body));
}

// Made on first use, since `weak_from_this()` yields nothing inside the constructor. The lock
// makes concurrent first callers get the same queue.
std::shared_ptr<QueueActor<IceCandidate>> Transport::iceCandidatesQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!iceCandidatesQueue_) {
    // The transport holds the queue and the queue holds this closure, so a strong capture would be
    // a cycle.
    std::weak_ptr<Transport> weak = weak_from_this();
    auto process = [weak](IceCandidate candidate) -> awaitable<void> {
      std::shared_ptr<rtc::PeerConnection> pc;
      // Only the connection is kept across the await below, so a slow candidate does not prolong
      // the transport's life.
      if (auto self = weak.lock()) pc = self->pc_;
      if (!pc) co_return;  // the transport is gone
      std::string failure;
      try {
        co_await awaitCompletion([pc, candidate](rtc::PeerConnection::Completion done) {
          pc->addIceCandidate(candidate, std::move(done));
        });
      } catch (const std::exception& e) {
        // The error is logged and goes no further, so one rejected candidate does not stop those
        // queued behind it.
        failure = e.what();
      }
      if (!failure.empty()) {
        ZT_LOG_OBJ(LogLevel::error, "Transport", "Failed to add(iceCandidate:) with error: " + failure);
      }
    };
    iceCandidatesQueue_ = QueueActor<IceCandidate>::create(std::move(process));
  }
  return iceCandidatesQueue_;
}

// -- engine steps ------------------------------------------------------------------

awaitable<SessionDescription> Transport::engineCreate(bool offer, rtc::MediaConstraints constraints) {
  // The closure holds its own reference, so the connection outlives the operation even if the
  // transport does not.
  auto pc = pc_;
  std::tuple<std::optional<SessionDescription>> result;
  co_await awaitEngine(
      [pc, offer, constraints](std::function<void(std::exception_ptr, std::optional<SessionDescription>)> done) {
        // The engine passes the description first and the error second; `awaitEngine` expects the
        // error first.
        auto completion = [done](std::optional<SessionDescription> description, std::exception_ptr error) {
          done(error, std::move(description));
        };
        if (offer) {
          pc->offerForConstraints(constraints, completion);
        } else {
          pc->answerForConstraints(constraints, completion);
        }
      },
      &result);
  // Reached only without an error, since a reported one was already rethrown by the await.
  if (!std::get<0>(result)) {
    throw ZentrelError(ZentrelErrorType::webRTC, "No session description and no error were provided.");
  }
  co_return std::move(*std::get<0>(result));
}

// Leaves the negotiation flags alone; `applyRemoteDescription` and `offerStep` update them around
// this call.
awaitable<void> Transport::engineSetRemote(SessionDescription description) {
  auto pc = pc_;
  co_await awaitCompletion([pc, description](rtc::PeerConnection::Completion done) {
    pc->setRemoteDescription(description, std::move(done));
  });
}

awaitable<void> Transport::engineSetLocal(SessionDescription description) {
  auto pc = pc_;
  co_await awaitCompletion([pc, description](rtc::PeerConnection::Completion done) {
    pc->setLocalDescription(description, std::move(done));
  });
}

// -- negotiation -------------------------------------------------------------------

void Transport::scheduleNegotiation() {
  // A pending debounce must not keep the transport alive, so the action takes a strong reference
  // only once it fires.
  std::weak_ptr<Transport> weak = weak_from_this();
  auto action = [weak]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    // The offer runs as a task of its own: a later schedule cancels the
    // debounce task, and a cancelled coroutine fails at every await, which
    // would cut a half-made offer short.
    auto negotiate = [](std::shared_ptr<Transport> transport) -> awaitable<void> {
      std::string failure;
      try {
        co_await transport->createAndSendOffer(false);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // An offer cut short by the transport's own close is no failure.
      if (!failure.empty()) {
        ZT_LOG_OBJ(transport->closed_ ? LogLevel::debug : LogLevel::error, "Transport",
                   "Negotiation for " + transport->targetName() + " failed: " + failure);
      }
    };
    // The transport is passed as an argument, not captured: the coroutine keeps its own copy of a
    // parameter, while a capture would die with the `negotiate` lambda when this action returns.
    spawnTaskOn(self->executor_, negotiate(self));
  };
  debounce_.schedule(std::move(action));
}

// Entry point from outside the strand. `applyRemoteDescription`, already running there, calls
// `offerStep` directly.
awaitable<void> Transport::createAndSendOffer(bool iceRestart) {
  co_await onExecutor(offerStep(iceRestart));
}

// Either sends an offer or notes that one is owed. For example, a plain request in
// `haveLocalOffer` only sets `reNegotiate_`; when the answer arrives, `applyRemoteDescription`
// clears the flag and calls this again with `iceRestart` false.
awaitable<void> Transport::offerStep(bool iceRestart) {
  auto self = shared_from_this();
  if (closed_) co_return;
  OnOffer onOffer;
  {
    // Copied out so that the callback is awaited without holding the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    onOffer = onOffer_;
  }
  // Checked before the restart branch; otherwise the candidate queue would be suspended with no
  // offer whose answer could resume it.
  if (!onOffer) {
    ZT_LOG_OBJ(LogLevel::error, "Transport", "_onOffer is nil");
    co_return;
  }
  rtc::MediaConstraints constraints;
  if (iceRestart) {
    ZT_LOG_OBJ(LogLevel::debug, "Transport", "Restarting ICE...");
    constraints.mandatory[rtc::kMediaConstraintsIceRestart] = rtc::kMediaConstraintsValueTrue;
    // Makes `addIceCandidate` hold new candidates until `applyRemoteDescription` clears it. It is
    // set even when the offer itself is postponed below.
    isRestartingIce_ = true;
    // Candidates of the restarted session wait for its answer.
    iceCandidatesQueue()->suspend();
  }
  const rtc::SignalingState state = pc_->signalingState();
  std::optional<SessionDescription> remote = pc_->remoteDescription();
  // An offer being made counts as outstanding too: two offers in flight
  // would have the first answer applied to the second offer.
  if ((state == rtc::SignalingState::haveLocalOffer && !(iceRestart && remote)) || offerInProgress_) {
    // A flag, not a count: three requests during one outstanding offer lead to a single follow-up
    // offer, which covers them together.
    reNegotiate_ = true;
    co_return;
  }
  // Needs an earlier remote description. A restart during the very first offer has none to
  // reapply, so it was postponed above.
  if (state == rtc::SignalingState::haveLocalOffer && iceRestart && remote) {
    // Answer the outstanding offer with the last answer, back to stable. The
    // restart offer made next replaces any renegotiation that was waiting.
    co_await engineSetRemote(*remote);
    reNegotiate_ = false;
  }
  // Covers the two awaits below, during which another step may run on the strand while the
  // signaling state does not yet show the new offer.
  offerInProgress_ = true;
  SessionDescription offer;
  std::exception_ptr failure;
  try {
    offer = co_await engineCreate(true, constraints);
    co_await engineSetLocal(offer);
  } catch (...) {
    // Held until the flag is cleared; a failed offer that left `offerInProgress_` set would
    // postpone every later one.
    failure = std::current_exception();
  }
  offerInProgress_ = false;
  if (failure) std::rethrow_exception(failure);
  // The flag is already down here, but setting the local offer moved the connection to
  // `haveLocalOffer`, so a request arriving while this is being sent is still postponed.
  co_await onOffer(offer);
}

awaitable<void> Transport::setRemoteDescription(SessionDescription description) {
  co_await onExecutor(applyRemoteDescription(description));
}

// The order matters: candidates can be added only once the remote description is set, and a
// follow-up offer needs the answer applied first. If setting the description throws, the queue is
// not resumed and the flags stay as they were.
awaitable<void> Transport::applyRemoteDescription(SessionDescription description) {
  auto self = shared_from_this();
  co_await engineSetRemote(std::move(description));
  co_await iceCandidatesQueue()->resume();
  // Cleared after the queue has resumed, so candidates arriving meanwhile line up behind the held
  // ones instead of being applied at once.
  isRestartingIce_ = false;
  if (reNegotiate_) {
    // Cleared before the call, because `offerStep` may set it again if another offer is under way.
    reNegotiate_ = false;
    co_await offerStep(false);
  }
}

awaitable<void> Transport::setLocalDescription(SessionDescription description) {
  auto self = shared_from_this();
  co_await onExecutor(engineSetLocal(description));
}

// Only creates the answer; the caller applies it with `setLocalDescription`.
awaitable<SessionDescription> Transport::createAnswer(rtc::MediaConstraints constraints) {
  auto self = shared_from_this();
  SessionDescription answer = co_await onExecutor(engineCreate(false, std::move(constraints)));
  co_return answer;
}

// Unlike `createAndSendOffer`, this neither applies the offer locally nor calls `onOffer_`, and it
// does not touch `offerInProgress_`.
awaitable<SessionDescription> Transport::createOffer(rtc::MediaConstraints constraints) {
  auto self = shared_from_this();
  SessionDescription offer = co_await onExecutor(engineCreate(true, std::move(constraints)));
  co_return offer;
}

awaitable<void> Transport::addIceCandidate(IceCandidate candidate) {
  auto self = shared_from_this();
  auto step = [](std::shared_ptr<Transport> transport, IceCandidate candidate) -> awaitable<void> {
    auto queue = transport->iceCandidatesQueue();
    // Applied at once when a remote description is in place and no ICE
    // restart waits for its answer; otherwise held. Candidates still held
    // from before (the queue is being resumed) keep their place ahead.
    const bool applyNow = transport->pc_->remoteDescription() && !transport->isRestartingIce_;
    // With two candidates still held, `count()` is 2 and the argument is false even if `applyNow`
    // is true, so this one becomes third instead of overtaking them.
    co_await queue->process(std::move(candidate), /*processWhenSuspended=*/applyNow && queue->count() == 0);
  };
  co_await onExecutor(step(self, std::move(candidate)));
}

// Goes straight to the engine queue, not through the strand, so it is not ordered against
// negotiation steps. A refusal arrives as `false` and is turned into an exception.
awaitable<void> Transport::setConfiguration(rtc::Configuration configuration) {
  auto pc = pc_;
  const bool applied =
      co_await rtc::EngineQueue::shared().run([pc, configuration] { return pc->setConfiguration(configuration); });
  if (!applied) throw ZentrelError(ZentrelErrorType::webRTC, "Failed to set configuration");
}

std::optional<SessionDescription> Transport::localDescription() const { return pc_->localDescription(); }

std::optional<SessionDescription> Transport::remoteDescription() const { return pc_->remoteDescription(); }

awaitable<rtc::StatsReport> Transport::statistics(std::shared_ptr<rtc::RtpSender> sender) {
  auto pc = pc_;
  std::tuple<rtc::StatsReport> result;
  co_await awaitEngine(
      [pc, sender](std::function<void(std::exception_ptr, rtc::StatsReport)> done) {
        // The engine's statistics callback carries no error, so success is always reported here;
        // only an exception while starting the request reaches the caller.
        pc->statisticsForSender(sender, [done](rtc::StatsReport report) { done(nullptr, std::move(report)); });
      },
      &result);
  co_return std::move(std::get<0>(result));
}

awaitable<rtc::StatsReport> Transport::statistics(std::shared_ptr<rtc::RtpReceiver> receiver) {
  auto pc = pc_;
  std::tuple<rtc::StatsReport> result;
  co_await awaitEngine(
      [pc, receiver](std::function<void(std::exception_ptr, rtc::StatsReport)> done) {
        pc->statisticsForReceiver(receiver, [done](rtc::StatsReport report) { done(nullptr, std::move(report)); });
      },
      &result);
  co_return std::move(std::get<0>(result));
}

awaitable<std::shared_ptr<rtc::DataChannel>> Transport::dataChannel(std::string label,
                                                                   rtc::DataChannelConfiguration configuration) {
  auto pc = pc_;
  std::shared_ptr<rtc::DataChannel> channel = co_await rtc::EngineQueue::shared().run(
      [pc, label, configuration] { return pc->dataChannel(label, configuration); });
  // The engine signals failure with a null channel; callers therefore always get a usable pointer
  // or an exception.
  if (!channel) throw ZentrelError(ZentrelErrorType::webRTC, "Failed to create data channel " + label);
  co_return channel;
}

// -- close -------------------------------------------------------------------------

awaitable<void> Transport::close() {
  auto self = shared_from_this();
  auto step = [](std::shared_ptr<Transport> transport) -> awaitable<void> {
    if (transport->closed_) co_return;
    // Set before the first await, so a second `close()` returns at once, without waiting for the
    // engine to finish. It also tells the destructor that no teardown is left to do.
    transport->closed_ = true;
    transport->debounce_.cancel();
    auto pc = transport->pc_;
    co_await rtc::EngineQueue::shared().run([pc] {
      // Detached first, so that removing the tracks and closing raise no events for the delegates.
      pc->setDelegate({});
      for (const auto& sender : pc->senders()) {
        if (sender->track()) pc->removeTrack(sender);
      }
      pc->close();
    });
  };
  co_await onExecutor(step(self));
}

// -- engine events -----------------------------------------------------------------

void Transport::peerConnectionDidChangeConnectionState(rtc::PeerConnection&, rtc::PeerConnectionState state) {
  ZT_LOG_OBJ(LogLevel::debug, "Transport",
             "[Connect] Transport(" + targetName() + ") did update state: " + std::string(rtc::toString(state)));
  // The strong reference travels in the closure, so the transport stays alive until the delegates
  // have been told.
  auto self = shared_from_this();
  delegates_.notify([self, state](TransportDelegate& delegate) { delegate.transportDidUpdateState(self, state); });
}

void Transport::peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) {
  auto self = shared_from_this();
  // The candidate is only lent for this call, so the closure takes a copy.
  delegates_.notify(
      [self, candidate](TransportDelegate& delegate) { delegate.transportDidGenerateIceCandidate(self, candidate); });
}

// Starts no offer itself; the delegates decide whether to negotiate.
void Transport::peerConnectionShouldNegotiate(rtc::PeerConnection&) {
  ZT_LOG_OBJ(LogLevel::debug, "Transport", "ShouldNegotiate for " + targetName());
  auto self = shared_from_this();
  delegates_.notify([self](TransportDelegate& delegate) { delegate.transportShouldNegotiate(self); });
}

void Transport::peerConnectionDidAddReceiverStreams(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver,
                                                    std::vector<std::shared_ptr<rtc::MediaStream>> streams) {
  // A missing receiver and a receiver without a track are treated alike, so delegates never get a
  // null track.
  std::shared_ptr<rtc::MediaStreamTrack> track = receiver ? receiver->track() : nullptr;
  if (!track) {
    ZT_LOG_OBJ(LogLevel::warning, "Transport", "Track is empty for " + targetName());
    return;
  }
  ZT_LOG_OBJ(LogLevel::debug, "Transport",
             "didAddTrack type: " + std::string(rtc::toString(track->kind())) + ", id: " + track->trackId() +
                 describeStreams(streams));
  auto self = shared_from_this();
  delegates_.notify([self, track, receiver, streams](TransportDelegate& delegate) {
    delegate.transportDidAddTrackRtpReceiverStreams(self, track, receiver, streams);
  });
}

void Transport::peerConnectionDidRemoveReceiver(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver) {
  std::shared_ptr<rtc::MediaStreamTrack> track = receiver ? receiver->track() : nullptr;
  if (!track) {
    ZT_LOG_OBJ(LogLevel::warning, "Transport", "Track is empty for " + targetName());
    return;
  }
  ZT_LOG_OBJ(LogLevel::debug, "Transport", "didRemove track: " + track->trackId());
  auto self = shared_from_this();
  // Delegates get the track alone; the receiver is not passed on, unlike when a track is added.
  delegates_.notify([self, track](TransportDelegate& delegate) { delegate.transportDidRemoveTrack(self, track); });
}

void Transport::peerConnectionDidOpenDataChannel(rtc::PeerConnection&, std::shared_ptr<rtc::DataChannel> channel) {
  auto self = shared_from_this();
  // The closure shares ownership of the channel, which keeps it alive until the delegates have had
  // the chance to store it.
  delegates_.notify([self, channel](TransportDelegate& delegate) { delegate.transportDidOpenDataChannel(self, channel); });
}

}  // namespace zentrel
