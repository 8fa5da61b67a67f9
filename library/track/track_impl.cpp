/*
 * Keeps a track's state behind one lock and runs its start, stop, mute and statistics. Setters
 * change the state and tell delegates by posted notifications that hold the track weakly, so
 * attach has to run first to give them an owner. Start and stop both go through one serial runner,
 * and muting a video track uses them too. A timer collects statistics while reporting is on and a
 * sender or receiver is set, and its results go back into the same state. The public Track methods
 * read that state or forward to the implementation.
 */
#include "track/track_impl.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <mutex>

#include "engine/stats_report.h"
#include "metrics/track_statistics_builder.h"
#include "session/transport.h"
#include "support/block_on.h"
#include "support/task.h"
#include "track/track_statistics_maker.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "Track";

struct MakerSlot {
  std::mutex mutex;
  TrackStatisticsMaker maker;
};

MakerSlot& makerSlot() {
  static auto* const slot = new MakerSlot();  // never destroyed: tracks ending at exit still read it
  return *slot;
}

std::string describe(const std::optional<Dimensions>& dimensions) {
  return dimensions ? dimensions->description() : "nil";
}

}  // namespace

void setTrackStatisticsMaker(TrackStatisticsMaker maker) {
  auto& slot = makerSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.maker = std::move(maker);
}

// Returns a copy, so the maker runs outside the slot's lock. An empty stored maker selects the
// default below, so setting an empty one restores it.
TrackStatisticsMaker trackStatisticsMaker() {
  auto& slot = makerSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.maker) return slot.maker;
  return [](const rtc::StatsReport& report, const std::shared_ptr<const TrackStatistics>& previous) {
    auto made = std::make_shared<const TrackStatistics>(makeTrackStatistics(report, previous.get()));
    // Handing back the old pointer for equal values matters: onStateDidMutate compares pointers,
    // so an unchanged report sends no statistics notification.
    if (previous && *made == *previous) return previous;
    return std::shared_ptr<const TrackStatistics>(std::move(made));
  };
}

void spawnWithCompletion(std::shared_ptr<const void> owner, awaitable<void> body,
                         std::function<void(std::exception_ptr)> completion) {
  auto run = [](std::shared_ptr<const void> keep, awaitable<void> inner,
                std::function<void(std::exception_ptr)> done) -> awaitable<void> {
    std::exception_ptr error;
    try {
      co_await std::move(inner);
    } catch (...) {
      error = std::current_exception();
    }
    // This task's hold on the owner ends before the completion runs, so the callback may find the
    // object already destroyed. The error is null on success.
    keep.reset();
    if (done) done(error);
  };
  spawnTask(run(std::move(owner), std::move(body), std::move(completion)));
}

Track::Impl::Impl(std::string name, TrackKind kind, TrackSource source,
                  std::shared_ptr<rtc::MediaStreamTrack> mediaTrack, bool reportStatistics, bool isLocal)
    : mediaTrack(std::move(mediaTrack)), isLocal(isLocal), state([&] {
        State initial;
        initial.name = std::move(name);
        initial.kind = kind;
        initial.source = source;
        initial.reportStatistics = reportStatistics;
        return initial;
      }()) {}

Track::Impl::~Impl() { statisticsTimer_->cancel(); }

void Track::Impl::attach(const std::shared_ptr<Track>& owner) {
  // The callbacks stored below hold the impl weakly because the impl owns them; strong pointers
  // would keep it alive forever. The impl must already be held by a shared pointer, otherwise the
  // weak one is empty and both callbacks do nothing.
  owner_ = owner;
  std::weak_ptr<Impl> weak = weak_from_this();
  state.setOnDidMutate([weak](const State& newState, const State& oldState) {
    // The impl outlives every mutation of its own state; the weak pointer
    // only keeps a late copy of this callback harmless.
    if (auto self = weak.lock()) self->onStateDidMutate(newState, oldState);
  });
  statisticsTimer_->setTimerBlock([weak]() { return onStatisticsTick(weak); });
}

// Runs under the state's lock: it only logs and posts.
void Track::Impl::onStateDidMutate(const State& n, const State& o) {
  if (n.dimensions != o.dimensions) {
    ZT_LOG_OBJ(LogLevel::debug, logType, "Track.dimensions " + describe(o.dimensions) + " -> " + describe(n.dimensions));
  }
  internalDelegates.notify([owner = owner_, n, o](TrackDelegateInternal& d) {
    if (auto track = owner.lock()) d.trackDidMutateStateOldState(track, n, o);
  });
  // Statistics that go back to null are not reported by themselves, but a change in the simulcast
  // values is, and the statistics sent along may then be null.
  if ((n.statistics && n.statistics != o.statistics) || n.simulcastStatistics != o.simulcastStatistics) {
    delegates.notify([owner = owner_, statistics = n.statistics, simulcast = n.simulcastStatistics](TrackDelegate& d) {
      if (auto track = owner.lock()) d.trackDidUpdateStatisticsSimulcastStatistics(track, statistics, simulcast);
    });
  }
}

awaitable<void> Track::Impl::start() {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto block = [weak]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    // Checked inside the block, so when two starts are queued the second sees the first one's
    // result and only logs.
    if (self->state.get(&State::trackState) == TrackState::started) {
      ZT_LOG_OBJ(LogLevel::warning, logType, "Already started");
      co_return;
    }
    co_await self->onStart();
    // Only remote tracks are switched here; a local track's media is switched by mute and unmute.
    if (!self->isLocal && !self->mediaTrack->isEnabled()) self->mediaTrack->setEnabled(true);
    // Set last, so if onStart throws the track does not count as started and a later start tries
    // again.
    self->state.mutate([](State& s) { s.trackState = TrackState::started; });
  };
  co_await startStopSerialRunner_.run(block);
}

awaitable<void> Track::Impl::stop() {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto block = [weak]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->state.get(&State::trackState) == TrackState::stopped) {
      ZT_LOG_OBJ(LogLevel::warning, logType, "Already stopped");
      co_return;
    }
    co_await self->onStop();
    if (!self->isLocal && self->mediaTrack->isEnabled()) self->mediaTrack->setEnabled(false);
    self->state.mutate([](State& s) { s.trackState = TrackState::stopped; });
  };
  co_await startStopSerialRunner_.run(block);
}

awaitable<void> Track::Impl::mute() {
  if (state.get(&State::isMuted)) co_return;
  // Media is cut before the stop, and the flag and notification come last, so delegates hear of
  // the mute when the stop is done. Audio is only disabled, not stopped.
  if (mediaTrack->isEnabled()) mediaTrack->setEnabled(false);
  if (state.get(&State::kind) == TrackKind::video) co_await stop();
  setMuted(true, true, true);
}

awaitable<void> Track::Impl::unmute() {
  if (!state.get(&State::isMuted)) co_return;
  // The reverse order of mute: video is running before its media is enabled. If start throws, the
  // flag is still set, so another unmute does the work again.
  if (state.get(&State::kind) == TrackKind::video) co_await start();
  if (!mediaTrack->isEnabled()) mediaTrack->setEnabled(true);
  setMuted(false, true, true);
}

void Track::Impl::setMuted(bool muted, bool notify, bool shouldSendSignal) {
  // The dropped frame leaves the lock inside `dropped`, not under it.
  std::optional<VideoFrame> dropped;
  // A repeated value returns false and sends nothing: muting twice gives one notification.
  const bool changed = state.mutate([&](State& s) {
    if (s.isMuted == muted) return false;
    s.isMuted = muted;
    // A muted track shows no stale frame: videoFrame() is empty until a new frame is set.
    if (muted) std::swap(dropped, s.videoFrame);
    return true;
  });
  if (!changed || !notify) return;
  internalDelegates.notify([owner = owner_, muted, shouldSendSignal](TrackDelegateInternal& d) {
    if (auto track = owner.lock()) d.trackDidUpdateIsMutedShouldSendSignal(track, muted, shouldSendSignal);
  });
}

void Track::Impl::setReportStatistics(bool reportStatistics) {
  state.mutate([&](State& s) { s.reportStatistics = reportStatistics; });
  updateStatisticsTimer();
}

void Track::Impl::setTransportAndSender(std::shared_ptr<Transport> transport, std::shared_ptr<rtc::RtpSender> sender) {
  state.mutate([&](State& s) {
    s.transport = transport;
    // Leaves the old sender in the parameter, to be released after the lock. A null sender with no
    // receiver set also stops the statistics timer.
    std::swap(s.rtpSender, sender);
  });
  updateStatisticsTimer();
}

void Track::Impl::setTransportAndReceiver(std::shared_ptr<Transport> transport,
                                          std::shared_ptr<rtc::RtpReceiver> receiver) {
  state.mutate([&](State& s) {
    s.transport = transport;
    std::swap(s.rtpReceiver, receiver);
  });
  updateStatisticsTimer();
}

void Track::Impl::setSenderForCodec(VideoCodec codec, std::shared_ptr<rtc::RtpSender> sender) {
  state.mutate([&](State& s) {
    // Keeps one entry per codec: a known codec has its sender replaced in place, a new one is
    // appended. The old sender again leaves the lock in the parameter.
    for (auto& [known, held] : s.rtpSenderForCodec) {
      if (known == codec) {
        std::swap(held, sender);
        return;
      }
    }
    s.rtpSenderForCodec.emplace_back(std::move(codec), std::move(sender));
  });
}

void Track::Impl::setPublishOptions(PublishOptions options) {
  state.mutate([&](State& s) { s.lastPublishOptions = std::move(options); });
}

void Track::Impl::setSid(std::optional<TrackSid> sid) {
  state.mutate([&](State& s) { s.sid = std::move(sid); });
}

void Track::Impl::setVideoCodec(std::optional<VideoCodec> codec) {
  state.mutate([&](State& s) { s.videoCodec = std::move(codec); });
}

void Track::Impl::setDimensions(std::optional<Dimensions> dimensions) {
  const bool changed = state.mutate([&](State& s) {
    if (s.dimensions == dimensions) return false;
    s.dimensions = dimensions;
    return true;
  });
  if (!changed) return;
  delegates.notify([owner = owner_, dimensions](TrackDelegate& d) {
    if (auto track = owner.lock()) d.trackDidUpdateDimensions(track, dimensions);
  });
}

void Track::Impl::setVideoFrame(VideoFrame frame) {
  std::optional<VideoFrame> held(std::move(frame));
  state.mutate([&](State& s) { std::swap(s.videoFrame, held); });
}

void Track::Impl::markPublished() {
  state.mutate([](State& s) { s.publishState = PublishState::published; });
}

bool Track::Impl::markUnpublished() {
  // Reading and clearing in one mutation lets a caller act once: after markPublished the first
  // call returns true and the next returns false.
  return state.mutate([](State& s) {
    const bool was = s.publishState == PublishState::published;
    s.publishState = PublishState::unpublished;
    return was;
  });
}

void Track::Impl::updateStatisticsTimer() {
  // With reporting on but neither sender nor receiver the timer is cancelled; it starts when the
  // first of them is set, and stops again when the last is cleared.
  const bool wanted = state.read([](const State& s) { return s.reportStatistics && (s.rtpSender || s.rtpReceiver); });
  if (wanted) {
    statisticsTimer_->startIfStopped();
  } else {
    statisticsTimer_->cancel();
  }
}

awaitable<void> Track::Impl::onStatisticsTick(std::weak_ptr<Impl> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  auto maker = trackStatisticsMaker();
  if (!maker) co_return;
  // One copy serves the whole tick, since the state may change during the awaits; the sender asked
  // and the previous statistics passed to the maker then belong together.
  auto snapshot = self->state.copy();
  auto transport = snapshot.transport.lock();
  if (!transport || (!snapshot.rtpSender && !snapshot.rtpReceiver)) {
    ZT_LOG_OBJ(LogLevel::error, logType, "statisticsReport is nil");
    co_return;
  }
  std::shared_ptr<const TrackStatistics> statistics;
  if (snapshot.rtpSender) {
    const rtc::StatsReport report = co_await transport->statistics(snapshot.rtpSender);
    statistics = maker(report, snapshot.statistics);
  } else {
    const rtc::StatsReport report = co_await transport->statistics(snapshot.rtpReceiver);
    statistics = maker(report, snapshot.statistics);
  }
  SimulcastStatistics simulcast;
  if (self->isLocal && snapshot.kind == TrackKind::video) {
    for (const auto& [codec, sender] : snapshot.rtpSenderForCodec) {
      if (!sender) continue;
      const rtc::StatsReport report = co_await transport->statistics(sender);
      auto previous = snapshot.simulcastStatistics.find(codec);
      // On a codec's first tick there is no earlier result and the maker gets null, which it has
      // to accept.
      simulcast.emplace(codec, maker(report, previous == snapshot.simulcastStatistics.end() ? nullptr
                                                                                           : previous->second));
    }
  }
  // The old values leave the lock in these locals, not under it.
  self->state.mutate([&](State& s) {
    // Both results go in with one mutation, so delegates get them in a single update.
    std::swap(s.statistics, statistics);
    std::swap(s.simulcastStatistics, simulcast);
  });
}

// -- Track -----------------------------------------------------------------------

Track::Track(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Track::~Track() = default;

std::string Track::name() const { return impl_->state.get(&Impl::State::name); }
TrackKind Track::kind() const { return impl_->state.get(&Impl::State::kind); }
TrackSource Track::source() const { return impl_->state.get(&Impl::State::source); }
std::optional<TrackSid> Track::sid() const { return impl_->state.get(&Impl::State::sid); }
bool Track::isMuted() const { return impl_->state.get(&Impl::State::isMuted); }
std::optional<Dimensions> Track::dimensions() const { return impl_->state.get(&Impl::State::dimensions); }
std::optional<VideoFrame> Track::videoFrame() const { return impl_->state.get(&Impl::State::videoFrame); }
Track::TrackState Track::trackState() const { return impl_->state.get(&Impl::State::trackState); }
std::shared_ptr<const TrackStatistics> Track::statistics() const { return impl_->state.get(&Impl::State::statistics); }
Track::SimulcastStatistics Track::simulcastStatistics() const {
  return impl_->state.get(&Impl::State::simulcastStatistics);
}

void Track::start() { blockOn(impl_->start()); }
void Track::stop() { blockOn(impl_->stop()); }
// Passing impl_ as the owner lets the work finish even if the Track object is destroyed meanwhile;
// notifications are then dropped, as they need the Track.
void Track::start(std::function<void(std::exception_ptr)> completion) {
  spawnWithCompletion(impl_, impl_->start(), std::move(completion));
}
void Track::stop(std::function<void(std::exception_ptr)> completion) {
  spawnWithCompletion(impl_, impl_->stop(), std::move(completion));
}

void Track::setReportStatistics(bool reportStatistics) { impl_->setReportStatistics(reportStatistics); }
void Track::addDelegate(const std::shared_ptr<TrackDelegate>& delegate) { impl_->delegates.add(delegate); }
void Track::removeDelegate(const std::shared_ptr<TrackDelegate>& delegate) { impl_->delegates.remove(delegate); }
std::string Track::mediaTrackId() const { return impl_->mediaTrack->trackId(); }

std::string_view toString(TrackKind kind) {
  // Without a default case compilers can warn about an enumerator that is not handled; the final
  // return also covers values outside the enumeration.
  switch (kind) {
    case TrackKind::audio: return "audio";
    case TrackKind::video: return "video";
    case TrackKind::none: break;
  }
  return "none";
}

std::string_view toString(TrackSource source) {
  switch (source) {
    case TrackSource::camera: return "camera";
    case TrackSource::microphone: return "microphone";
    case TrackSource::screenShareVideo: return "screenShareVideo";
    case TrackSource::screenShareAudio: return "screenShareAudio";
    case TrackSource::unknown: break;
  }
  return "unknown";
}

}  // namespace zentrel
