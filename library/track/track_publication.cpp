/*
 * Implements a track publication: the server's description of a track together with the Track
 * object attached to it, if there is one. The record is filled from a proto::TrackInfo, and
 * setTrack registers this object as internal delegate of the attached track. A mute change of that
 * track comes in through the delegate methods, waits its turn in a serial runner, goes to the
 * server if asked, and then reaches the participant and room delegates. Plain observers are kept
 * in a list apart and called on the main executor. Call attach first: state changes made before it
 * are not reported.
 */
#include <zentrel/track_publication.h>

#include <zentrel/errors.h>
#include <zentrel/logging.h>
#include <zentrel/participant.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/room_delegate.h>

#include <boost/asio/post.hpp>

#include "participant/participant_impl.h"
#include "support/impl_access.h"
#include "support/task.h"
#include "track/track_impl.h"
#include "track/track_publication_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "TrackPublication";

// Only video has a size. A video entry of 1280 by 720 gives that size, an audio entry gives no
// value, and a video entry with its fields unset gives 0 by 0, not an empty optional.
std::optional<Dimensions> dimensionsFrom(const proto::TrackInfo& info) {
  if (info.type() != proto::VIDEO) return std::nullopt;
  return Dimensions{static_cast<std::int32_t>(info.width()), static_cast<std::int32_t>(info.height())};
}

std::string describe(const std::shared_ptr<Track>& track) {
  if (!track) return "nil";
  auto sid = track->sid();
  return std::string(toString(track->kind())) + " track(sid: " + (sid ? sid->stringValue() : "nil") + ")";
}

}  // namespace

// A type without a case, such as one added by a newer server, becomes none.
TrackKind trackKindFrom(proto::TrackType type) {
  switch (type) {
    case proto::AUDIO: return TrackKind::audio;
    case proto::VIDEO: return TrackKind::video;
    default: return TrackKind::none;
  }
}

TrackSource trackSourceFrom(proto::TrackSource source) {
  switch (source) {
    case proto::CAMERA: return TrackSource::camera;
    case proto::MICROPHONE: return TrackSource::microphone;
    // The plain screen share value stands for the picture; its sound has a value of its own.
    case proto::SCREEN_SHARE: return TrackSource::screenShareVideo;
    case proto::SCREEN_SHARE_AUDIO: return TrackSource::screenShareAudio;
    default: return TrackSource::unknown;
  }
}

EncryptionType encryptionTypeFrom(proto::Encryption_TypeEnum type) {
  switch (type) {
    case proto::Encryption_TypeEnum_GCM: return EncryptionType::gcm;
    case proto::Encryption_TypeEnum_CUSTOM: return EncryptionType::custom;
    default: return EncryptionType::none;
  }
}

std::string_view toString(StreamState state) { return state == StreamState::active ? "active" : "paused"; }

TrackPublication::Impl::Impl(const proto::TrackInfo& info, std::weak_ptr<Participant> participant, bool isLocal)
    : isLocal(isLocal), state([&] {
        State initial;
        initial.sid = TrackSid(info.sid());
        initial.kind = trackKindFrom(info.type());
        initial.source = trackSourceFrom(info.source());
        initial.name = info.name();
        initial.mimeType = info.mime_type();
        initial.isSimulcasted = info.simulcast();
        initial.dimensions = dimensionsFrom(info);
        initial.isMetadataMuted = info.muted();
        initial.encryptionType = encryptionTypeFrom(info.encryption());
        // The whole message is kept as well, so fields that are not copied out above can still be
        // read.
        initial.latestInfo = info;
        // A local publication's media always flows to the server.
        initial.streamState = isLocal ? StreamState::active : StreamState::paused;
        return initial;
      }()),
      participant_(std::move(participant)) {}

TrackPublication::Impl::~Impl() = default;

void TrackPublication::Impl::attach(const std::shared_ptr<TrackPublication>& owner) {
  // Held weakly because the publication owns this impl. The callback below is weak too, since
  // `state` is a member and a strong pointer in it would keep the impl alive for good.
  owner_ = owner;
  std::weak_ptr<Impl> weak = weak_from_this();
  state.setOnDidMutate([weak](const State& newState, const State& oldState) {
    if (auto self = weak.lock()) self->onStateDidMutate(newState, oldState);
  });
}

// Updates only the descriptive fields. The sid, kind, source, metadata mute flag, encryption type
// and stream state keep their values, so a changed muted() in `info` shows up in latestInfo alone.
void TrackPublication::Impl::refresh(const proto::TrackInfo& info) {
  state.mutate([&](State& s) {
    s.name = info.name();
    s.mimeType = info.mime_type();
    s.isSimulcasted = info.simulcast();
    s.dimensions = dimensionsFrom(info);
    s.latestInfo = info;
  });
}

// Attaches a track, or detaches with null, and returns the one attached before. Setting the same
// track again changes nothing and returns it.
std::shared_ptr<Track> TrackPublication::Impl::setTrack(std::shared_ptr<Track> track) {
  auto old = state.get(&State::track);
  if (old == track) return old;
  ZT_LOG_OBJ(LogLevel::debug, logType, describe(old) + " -> " + describe(track));
  // The aliasing constructor gives a pointer to the delegate base that shares ownership with this
  // impl, without a second control block.
  std::shared_ptr<TrackDelegateInternal> self(shared_from_this(), static_cast<TrackDelegateInternal*>(this));
  // The old track is let go first, so that its later mute changes are not taken for those of the
  // new one.
  if (old) ImplAccess::of(*old).internalDelegates.remove(self);
  if (track) {
    ImplAccess::of(*track).internalDelegates.add(self);
    // The sid is set before the track is stored below, so whoever gets it from track() finds the
    // sid in place.
    ImplAccess::of(*track).setSid(state.get(&State::sid));
  }
  // The replaced track leaves the lock in `held`, not under it.
  std::shared_ptr<Track> held = track;
  state.mutate([&](State& s) { std::swap(s.track, held); });
  return old;
}

bool TrackPublication::Impl::isMuted() const {
  // Track and flag are read together, so they belong to the same moment. The attached track
  // decides: with metadata muted and an unmuted track the result is false, and after the track is
  // detached it is true.
  auto [track, metadataMuted] = state.read([](const State& s) { return std::make_pair(s.track, s.isMetadataMuted); });
  return track ? track->isMuted() : metadataMuted;
}

// Returns a strong pointer, so the participant lives as long as the caller holds it. An expired
// one is logged and thrown as invalidState.
std::shared_ptr<Participant> TrackPublication::Impl::requireParticipant() const {
  auto participant = participant_.lock();
  if (!participant) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Participant is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Participant is nil");
  }
  return participant;
}

std::shared_ptr<ParticipantRoom> TrackPublication::Impl::requireRoom() const {
  // A missing participant throws from the inner call, so the test below is about the room alone.
  auto room = ImplAccess::of(*requireParticipant()).room();
  if (!room) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Room is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }
  return room;
}

std::shared_ptr<Subscription> TrackPublication::Impl::observeChanges(std::function<void()> observer) {
  // The observers have a lock of their own, apart from the state's, which lets emitChange run from
  // the state callback. Ids count up and are not used again, so a subscription removes just its
  // own entry.
  const std::uint64_t id = observers_->mutate([&](Observers& o) {
    o.entries.emplace_back(o.nextId, std::move(observer));
    return o.nextId++;
  });
  // The list is held weakly, so a subscription that outlives the publication finds nothing to
  // remove and does no harm.
  return std::make_shared<Subscription>([weak = std::weak_ptr<StateSync<Observers>>(observers_), id] {
    auto observers = weak.lock();
    if (!observers) return;
    // The removed function leaves the lock in `removed`.
    std::function<void()> removed;
    observers->mutate([&](Observers& o) {
      for (auto it = o.entries.begin(); it != o.entries.end(); ++it) {
        if (it->first != id) continue;
        removed = std::move(it->second);
        o.entries.erase(it);
        return;
      }
    });
  });
}

void TrackPublication::Impl::emitChange() {
  // With nobody listening, nothing is posted.
  if (observers_->read([](const Observers& o) { return o.entries.empty(); })) return;
  boost::asio::post(Executors::main(), [weak = std::weak_ptr<StateSync<Observers>>(observers_)] {
    auto observers = weak.lock();
    if (!observers) return;
    // The calls go over a copy, outside the lock, so an observer may add or remove entries while
    // it runs. One that is removed during the round is still called in that round.
    auto entries = observers->get(&Observers::entries);
    for (const auto& [id, observer] : entries) {
      if (observer) observer();
    }
  });
}

// Runs under the state's lock: it only posts.
void TrackPublication::Impl::onStateDidMutate(const State& n, const State& o) {
  // Delegates hear of stream state changes for remote publications only. The observers below are
  // told in either case.
  if (n.streamState != o.streamState && !isLocal) {
    // The participant is locked (and released) on the queue, never under
    // this lock: its last reference may go with it.
    boost::asio::post(queue.executor, [weakParticipant = participant_, publication = owner_,
                                       value = n.streamState] {
      auto participant = weakParticipant.lock();
      auto pub = publication.lock();
      if (!participant || !pub) return;
      ImplAccess::of(*participant)
          .notifyBoth(
              [pub, value](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
                d.participantTrackPublicationDidUpdateStreamState(p, pub, value);
              },
              [pub, value](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
                d.roomParticipantTrackPublicationDidUpdateStreamState(room, p, pub, value);
              });
    });
  }
  // No field is compared here: observers learn that something changed, not what, and read the
  // values they need.
  emitChange();
}

void TrackPublication::Impl::trackDidUpdateIsMutedShouldSendSignal(const std::shared_ptr<Track>&, bool isMuted,
                                                                   bool shouldSendSignal) {
  ZT_LOG_OBJ(LogLevel::debug, logType,
             std::string("isMuted: ") + (isMuted ? "true" : "false") +
                 " shouldSendSignal: " + (shouldSendSignal ? "true" : "false"));
  // Returns at once, and the runner takes the changes one by one, so a quick mute and unmute are
  // not sent at the same time. The error handler is empty because a failed send is logged inside
  // the job.
  muteRunner_.post([weak = weak_from_this(), isMuted,
                    shouldSendSignal] { return sendMuteSignal(weak, isMuted, shouldSendSignal); },
                   [](std::exception_ptr) {});
}

awaitable<void> TrackPublication::Impl::settleMuteChanges() {
  // An empty job queued behind those already posted: when it has run, they have ended. Changes
  // posted later are not waited for.
  co_await muteRunner_.run([]() -> awaitable<void> { co_return; });
}

awaitable<void> TrackPublication::Impl::sendMuteSignal(std::weak_ptr<Impl> weak, bool isMuted, bool shouldSendSignal) {
  auto self = weak.lock();
  if (!self) co_return;
  std::shared_ptr<Participant> participant;
  std::shared_ptr<ParticipantRoom> room;
  // Both strong pointers are taken up front and kept to the end, so participant and room survive
  // the wait for the server.
  try {
    participant = self->requireParticipant();
    room = self->requireRoom();
  } catch (const ZentrelError&) {
    co_return;  // logged by the require step
  }
  // The server comes first: if the send fails, the job ends and the delegates are not told.
  // Without a signal to send, they are told straight away.
  if (shouldSendSignal) {
    try {
      co_await room->sendMuteTrack(self->state.get(&State::sid).stringValue(), isMuted);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("Failed to send mute track: ") + e.what());
      co_return;
    }
  }
  // Read again because time may have passed in the send. The participant delegate gets the value
  // that came with the change, the room delegate the current one: if the track was unmuted
  // meanwhile, that is true for the first and false for the second.
  const bool publicationMuted = self->isMuted();
  auto publication = self->owner_.lock();
  if (!publication) co_return;
  ImplAccess::of(*participant)
      .notifyBoth(
          [publication, isMuted](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
            d.participantTrackPublicationDidUpdateIsMuted(p, publication, isMuted);
          },
          [publication, publicationMuted](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
            d.roomParticipantTrackPublicationDidUpdateIsMuted(r, p, publication, publicationMuted);
          });
  // Tells the observers once more, now that the delegates have been notified.
  self->emitChange();
}

void TrackPublication::Impl::trackDidMutateStateOldState(const std::shared_ptr<Track>&,
                                                         const TrackInternalState& newState,
                                                         const TrackInternalState& oldState) {
  // This arrives for other state changes of the track too, such as new statistics, so all but mute
  // changes are filtered out.
  if (newState.isMuted == oldState.isMuted) return;
  auto kind = state.get(&State::kind);
  ZT_LOG_OBJ(LogLevel::debug, logType,
             std::string("Track didMutateState newState: ") + (newState.isMuted ? "muted" : "unmuted") +
                 ", oldState: " + (oldState.isMuted ? "muted" : "unmuted") + ", kind: " + std::string(toString(kind)));
  // A mute change alters the track's record, not this one, so onStateDidMutate does not run and
  // observers must be told from here. They need not wait for the server.
  emitChange();
}

// -- TrackPublication ------------------------------------------------------------

TrackPublication::TrackPublication(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrackPublication::~TrackPublication() = default;

Track::Sid TrackPublication::sid() const { return impl_->state.get(&Impl::State::sid); }
Track::Kind TrackPublication::kind() const { return impl_->state.get(&Impl::State::kind); }
Track::Source TrackPublication::source() const { return impl_->state.get(&Impl::State::source); }
std::string TrackPublication::name() const { return impl_->state.get(&Impl::State::name); }
std::shared_ptr<Track> TrackPublication::track() const { return impl_->state.get(&Impl::State::track); }
bool TrackPublication::isMuted() const { return impl_->isMuted(); }
std::optional<Dimensions> TrackPublication::dimensions() const { return impl_->state.get(&Impl::State::dimensions); }
bool TrackPublication::isSimulcasted() const { return impl_->state.get(&Impl::State::isSimulcasted); }
std::string TrackPublication::mimeType() const { return impl_->state.get(&Impl::State::mimeType); }
// Having a track attached is what counts as subscribed.
bool TrackPublication::isSubscribed() const { return track() != nullptr; }
EncryptionType TrackPublication::encryptionType() const { return impl_->state.get(&Impl::State::encryptionType); }
StreamState TrackPublication::streamState() const { return impl_->state.get(&Impl::State::streamState); }

std::shared_ptr<Subscription> TrackPublication::observeChanges(std::function<void()> observer) {
  return impl_->observeChanges(std::move(observer));
}

}  // namespace zentrel
