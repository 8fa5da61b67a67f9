/*
 * Keeps the client's side of a received publication: whether it is wanted and allowed, its track
 * settings and the server's mute flag. These live in the shared `state`, and changes are made
 * under its lock while delegates are notified and requests sent outside it. The public setters
 * copy the current settings, change one field and go through `changeSettings` to `send`, which
 * admits one request at a time. Subscribing takes its own path to the server, and unsubscribing
 * ends in `setTrack(nullptr)`, which tells the delegates. Each public setter has a blocking form
 * and one with a completion.
 */
#include "track/remote_track_publication_impl.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/room_delegate.h>

#include "participant/participant_impl.h"
#include "support/block_on.h"
#include "support/impl_access.h"
#include "track/track_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "RemoteTrackPublication";

// `low` has no case of its own: it and any value outside the enum go out as `LOW`.
proto::VideoQuality protoQuality(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::medium: return proto::MEDIUM;
    case VideoQuality::high: return proto::HIGH;
    default: return proto::LOW;
  }
}

}  // namespace

std::string_view toString(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::medium: return "medium";
    case VideoQuality::high: return "high";
    default: return "low";
  }
}

// `unsubscribed` is the fallback, so a value outside the enum reads as that too.
std::string_view toString(SubscriptionState state) {
  switch (state) {
    case SubscriptionState::subscribed: return "subscribed";
    case SubscriptionState::notAllowed: return "notAllowed";
    default: return "unsubscribed";
  }
}

std::string TrackSettings::description() const {
  return std::string("TrackSettings(enabled: ") + (isEnabled ? "true" : "false") +
         ", dimensions: " + dimensions.description() + ", videoQuality: " + std::string(toString(videoQuality)) + ")";
}

RemoteTrackPublicationImpl::RemoteTrackPublicationImpl(const proto::TrackInfo& info,
                                                       std::weak_ptr<Participant> participant)
    : TrackPublication::Impl(info, std::move(participant), false) {}

std::shared_ptr<RemoteTrackPublication> RemoteTrackPublicationImpl::create(const proto::TrackInfo& info,
                                                                           std::weak_ptr<Participant> participant) {
  // The implementation comes first because the publication is built around it. `attach` then gives
  // it the way back to the publication, which `owner()` needs whenever delegates are notified.
  auto impl = std::make_shared<RemoteTrackPublicationImpl>(info, std::move(participant));
  auto publication = std::make_shared<RemoteTrackPublication>(impl);
  impl->attach(publication);
  return publication;
}

RemoteTrackPublicationImpl& RemoteTrackPublicationImpl::of(const RemoteTrackPublication& publication) {
  // The downcast is unchecked and relies on the publication having been built around a
  // `RemoteTrackPublicationImpl`, as `create` does.
  return static_cast<RemoteTrackPublicationImpl&>(ImplAccess::of(static_cast<const TrackPublication&>(publication)));
}

std::shared_ptr<RemoteParticipant> RemoteTrackPublicationImpl::remoteParticipant() const {
  // An expired participant gives null, and callers check for it. The type is not checked: the
  // participant passed at construction has to be a remote one.
  return std::static_pointer_cast<RemoteParticipant>(participant());
}

// Without a participant or a room the default `RoomOptions` decide. Audio is never adaptive,
// whatever the options say, so its settings can be changed by hand.
bool RemoteTrackPublicationImpl::adaptiveStreamApplies() const {
  auto participant = this->participant();
  auto room = participant ? ImplAccess::of(*participant).room() : nullptr;
  const RoomOptions options = room ? room->roomOptions() : RoomOptions{};
  return options.adaptiveStream && state.get(&State::kind) == TrackKind::video;
}

std::shared_ptr<Track> RemoteTrackPublicationImpl::setTrack(std::shared_ptr<Track> track) {
  ZT_LOG_OBJ(LogLevel::debug, logType,
             "RemoteTrackPublication set track: " +
                 (track ? std::string(toString(track->kind())) + " track(" + track->name() + ")" : std::string("nil")));
  // The base class does the exchange and returns the track held before. If it is the same one,
  // nothing is reset or reported, so setting a track twice keeps its current settings.
  auto old = TrackPublication::Impl::setTrack(track);
  if (old == track) return old;
  if (track) {
    TrackSettings reset;
    // A video track under adaptive stream starts out disabled; audio, or video without adaptive
    // stream, starts enabled. This only sets the local record, and nothing is sent to the server
    // here.
    reset.isEnabled = !adaptiveStreamApplies();
    // The reset and the reading of the mute flag share one critical section. The flag is carried
    // out of it so that the track is called without holding the state's lock.
    const bool metadataMuted = state.mutate([&](State& s) {
      s.trackSettings = reset;
      return s.isMetadataMuted;
    });
    ZT_LOG_OBJ(LogLevel::debug, logType,
               "[adaptiveStream] did reset trackSettings: " + reset.description() +
                   ", kind: " + std::string(toString(track->kind())));
    // The server's flag may have arrived before the track did; this hands the stored value on to
    // the new track.
    ImplAccess::of(*track).setMuted(metadataMuted, false, false);
  } else if (old) {
    // Reached only when a track was held and none replaces it. Exchanging one track for another
    // reports no unsubscription, and clearing an empty publication reports nothing.
    auto publication = std::static_pointer_cast<RemoteTrackPublication>(owner());
    auto participant = remoteParticipant();
    if (publication && participant) {
      // Both lambdas hold the publication strongly, so it lives until the delegates have been
      // called.
      ImplAccess::of(*participant)
          .notifyBoth(
              [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
                d.participantDidUnsubscribeTrack(std::static_pointer_cast<RemoteParticipant>(p), publication);
              },
              [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
                d.roomParticipantDidUnsubscribeTrack(r, std::static_pointer_cast<RemoteParticipant>(p), publication);
              });
    }
  }
  return old;
}

void RemoteTrackPublicationImpl::setMetadataMuted(bool muted) {
  // Comparing and storing under one lock means that, of two simultaneous calls with the same new
  // value, only one goes on to notify.
  const bool changed = state.mutate([&](State& s) {
    if (s.isMetadataMuted == muted) return false;
    s.isMetadataMuted = muted;
    return true;
  });
  if (!changed) return;
  auto participant = this->participant();
  if (!participant) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Participant is nil");
    return;
  }
  // An attached track reports its own change.
  if (!ImplAccess::of(*participant).room() || state.get(&State::track)) return;
  // Empty once the public object is gone; the flag stays stored, but there is nothing to hand to a
  // delegate.
  auto publication = owner();
  if (!publication) return;
  ImplAccess::of(*participant)
      .notifyBoth(
          [publication, muted](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
            d.participantTrackPublicationDidUpdateIsMuted(p, publication, muted);
          },
          [publication, muted](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
            d.roomParticipantTrackPublicationDidUpdateIsMuted(r, p, publication, muted);
          });
}

// Stores the server's permission and reports a change whether or not a track is attached. The
// track itself is not detached, but `isSubscribed` turns false at once when the permission is
// withdrawn.
void RemoteTrackPublicationImpl::setSubscriptionAllowed(bool allowed) {
  const bool changed = state.mutate([&](State& s) {
    if (s.isSubscriptionAllowed == allowed) return false;
    s.isSubscriptionAllowed = allowed;
    return true;
  });
  if (!changed) return;
  auto participant = remoteParticipant();
  auto publication = std::static_pointer_cast<RemoteTrackPublication>(owner());
  // The new value is already stored at this point, so without a participant, publication or room
  // only the notification is skipped.
  if (!participant || !publication || !ImplAccess::of(*participant).room()) return;
  ImplAccess::of(*participant)
      .notifyBoth(
          [publication, allowed](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
            d.participantTrackPublicationDidUpdateIsSubscriptionAllowed(std::static_pointer_cast<RemoteParticipant>(p),
                                                                        publication, allowed);
          },
          [publication, allowed](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
            d.roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(
                r, std::static_pointer_cast<RemoteParticipant>(p), publication, allowed);
          });
}

bool RemoteTrackPublicationImpl::isSubscribed() const {
  return state.read([](const State& s) {
    // Only an explicit refusal counts against the subscription. With permission and a track, an
    // unset preference gives true and a preference of false gives false, even while the track is
    // still attached.
    return s.isSubscriptionAllowed && s.isSubscribePreferred != std::optional<bool>(false) && s.track != nullptr;
  });
}

SubscriptionState RemoteTrackPublicationImpl::subscriptionState() const {
  // Missing permission outranks the rest: a track that is attached but no longer permitted is
  // `notAllowed`, not `unsubscribed`.
  if (!state.get(&State::isSubscriptionAllowed)) return SubscriptionState::notAllowed;
  return isSubscribed() ? SubscriptionState::subscribed : SubscriptionState::unsubscribed;
}

awaitable<void> RemoteTrackPublicationImpl::setSubscribed(bool subscribed) {
  // An unset preference equals neither true nor false, so the first call goes on even when it asks
  // for true; repeating the same wish sends nothing.
  if (state.get(&State::isSubscribePreferred) == std::optional<bool>(subscribed)) co_return;
  auto participant = requireParticipant();
  auto room = requireRoom();
  auto participantSid = participant->sid();
  // Leaves before the preference is stored. A later call with the same value is therefore not
  // taken for a repeat once the participant has its sid.
  if (!participantSid || participantSid->stringValue().empty()) co_return;
  // Stored before the request is awaited, so `isSubscribed` already answers false while an
  // unsubscription is on its way.
  state.mutate([&](State& s) { s.isSubscribePreferred = subscribed; });
  co_await room->sendUpdateSubscription(participantSid->stringValue(), state.get(&State::sid).stringValue(),
                                        subscribed);
  // The server stops forwarding: the received track ends here, and its
  // delegates hear of the unsubscription now rather than never.
  if (!subscribed) {
    if (auto track = state.get(&State::track)) {
      // The track is stopped before it is detached. `setTrack(nullptr)` then finds an old track
      // and no new one, which is the branch that notifies the delegates.
      co_await ImplAccess::of(*track).stop();
      setTrack(nullptr);
    }
  }
}

awaitable<void> RemoteTrackPublicationImpl::changeSettings(TrackSettings settings) {
  // Comes before the mode check, so asking for the settings already in force succeeds even under
  // adaptive stream or without a subscription.
  if (state.get(&State::trackSettings) == settings) co_return;
  // Under adaptive stream the settings are not the application's to change, and without a
  // subscription there is no stream for them to apply to.
  if (adaptiveStreamApplies() || !isSubscribed()) {
    throw ZentrelError(ZentrelErrorType::invalidState, "adaptiveStream must be disabled and track must be subscribed");
  }
  co_await send(settings);
}

awaitable<void> RemoteTrackPublicationImpl::send(TrackSettings settings) {
  // Called for its check alone; the participant is not used below.
  requireParticipant();
  auto room = requireRoom();
  const std::string sid = state.get(&State::sid).stringValue();
  ZT_LOG_OBJ(LogLevel::debug, logType, "[adaptiveStream] sending " + settings.description() + ", sid: " + sid);
  TrackSettings previous;
  // Testing and raising the flag in one step lets only one caller through. The new settings are
  // stored before the server has them, and the old ones are kept in `previous` in case the request
  // fails.
  const bool busy = state.mutate([&](State& s) {
    if (s.isSendingTrackSettings) return true;
    previous = s.trackSettings;
    s.trackSettings = settings;
    s.isSendingTrackSettings = true;
    return false;
  });
  // The flag and the stored settings belong to the request still running, so this path leaves both
  // untouched and reports the refusal by throwing.
  if (busy) {
    ZT_LOG_OBJ(LogLevel::error, logType, "send(trackSettings:) called while previous send not completed");
    throw ZentrelError(ZentrelErrorType::invalidState, "Already busy sending new track settings");
  }
  try {
    co_await room->sendUpdateTrackSettings(sid, settings.isEnabled, settings.dimensions.width,
                                           settings.dimensions.height, protoQuality(settings.videoQuality),
                                           settings.preferredFPS);
    // The settings were stored before the request, so success only has to lower the flag for the
    // next send.
    state.mutate([](State& s) { s.isSendingTrackSettings = false; });
  } catch (const std::exception& e) {
    // Puts the old settings back and lowers the flag in one step. If a change from low to high
    // fails, the quality reads low again. The exception ends here, so the awaiting setter
    // completes normally and the failure shows only in the log and in the restored settings.
    state.mutate([&](State& s) {
      s.trackSettings = previous;
      s.isSendingTrackSettings = false;
    });
    ZT_LOG_OBJ(LogLevel::debug, logType,
               "Failed to send track settings: " + settings.description() + ", sid: " + sid + ", error: " + e.what());
  }
}

// -- RemoteTrackPublication ------------------------------------------------------

RemoteTrackPublication::RemoteTrackPublication(std::shared_ptr<Impl> impl) : TrackPublication(std::move(impl)) {}

bool RemoteTrackPublication::isSubscriptionAllowed() const {
  return RemoteTrackPublicationImpl::of(*this).state.get(&Impl::State::isSubscriptionAllowed);
}
SubscriptionState RemoteTrackPublication::subscriptionState() const {
  return RemoteTrackPublicationImpl::of(*this).subscriptionState();
}
bool RemoteTrackPublication::isSubscribed() const { return RemoteTrackPublicationImpl::of(*this).isSubscribed(); }
// Read from the local settings, so it already shows a change whose request is still running.
bool RemoteTrackPublication::isEnabled() const { return trackSettings().isEnabled; }
TrackSettings RemoteTrackPublication::trackSettings() const {
  return RemoteTrackPublicationImpl::of(*this).state.get(&Impl::State::trackSettings);
}

void RemoteTrackPublication::setSubscribed(bool subscribed) {
  blockOn(RemoteTrackPublicationImpl::of(*this).setSubscribed(subscribed));
}
void RemoteTrackPublication::setSubscribed(bool subscribed, std::function<void(std::exception_ptr)> completion) {
  auto& impl = RemoteTrackPublicationImpl::of(*this);
  // The shared pointer is handed over with the coroutine, which refers to the implementation after
  // this call has returned.
  spawnWithCompletion(impl.shared_from_this(), impl.setSubscribed(subscribed), std::move(completion));
}

namespace {

// Turns a change of one field into a full set of settings: with enabled and low stored, a change
// of quality to high passes on enabled and high. `change` is taken by value so that the
// coroutine's frame owns it. `impl` is only a reference, so the caller has to keep it alive until
// the coroutine ends.
template <class Change>
awaitable<void> changed(RemoteTrackPublicationImpl& impl, Change change) {
  auto settings = impl.state.get(&TrackPublication::Impl::State::trackSettings);
  change(settings);
  co_await impl.changeSettings(settings);
}

}  // namespace

// Blocks the calling thread until the request is over, during which this publication keeps the
// implementation alive. A refusal by `changeSettings` or `send` surfaces here as an exception.
void RemoteTrackPublication::setEnabled(bool enabled) {
  blockOn(changed(RemoteTrackPublicationImpl::of(*this), [enabled](TrackSettings& s) { s.isEnabled = enabled; }));
}
void RemoteTrackPublication::setVideoQuality(VideoQuality quality) {
  blockOn(changed(RemoteTrackPublicationImpl::of(*this), [quality](TrackSettings& s) { s.videoQuality = quality; }));
}
void RemoteTrackPublication::setPreferredDimensions(Dimensions dimensions) {
  blockOn(
      changed(RemoteTrackPublicationImpl::of(*this), [dimensions](TrackSettings& s) { s.dimensions = dimensions; }));
}
void RemoteTrackPublication::setPreferredFPS(std::uint32_t fps) {
  blockOn(changed(RemoteTrackPublicationImpl::of(*this), [fps](TrackSettings& s) { s.preferredFPS = fps; }));
}
// The call returns while the coroutine may still be running, so a shared pointer goes along to
// cover the reference held by `changed`. The other completion forms below do the same.
void RemoteTrackPublication::setEnabled(bool enabled, std::function<void(std::exception_ptr)> completion) {
  auto& impl = RemoteTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(),
                      changed(impl, [enabled](TrackSettings& s) { s.isEnabled = enabled; }), std::move(completion));
}
void RemoteTrackPublication::setVideoQuality(VideoQuality quality, std::function<void(std::exception_ptr)> completion) {
  auto& impl = RemoteTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(),
                      changed(impl, [quality](TrackSettings& s) { s.videoQuality = quality; }), std::move(completion));
}
void RemoteTrackPublication::setPreferredDimensions(Dimensions dimensions,
                                                    std::function<void(std::exception_ptr)> completion) {
  auto& impl = RemoteTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(),
                      changed(impl, [dimensions](TrackSettings& s) { s.dimensions = dimensions; }),
                      std::move(completion));
}
void RemoteTrackPublication::setPreferredFPS(std::uint32_t fps, std::function<void(std::exception_ptr)> completion) {
  auto& impl = RemoteTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(), changed(impl, [fps](TrackSettings& s) { s.preferredFPS = fps; }),
                      std::move(completion));
}

}  // namespace zentrel
