// What a remote participant does with its publications: following the
// server's record, attaching received tracks, and unpublishing.
#include <zentrel/remote_participant.h>

#include <zentrel/errors.h>
#include <zentrel/logging.h>
#include <zentrel/remote_audio_track.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>

#include <set>

#include "engine/media_stream_track.h"
#include "engine/rtp_parameters.h"
#include "participant/participant_impl.h"
#include "session/transport.h"
#include "support/impl_access.h"
#include "support/task.h"
#include "support/utils.h"
#include "track/remote_audio_track_impl.h"
#include "track/remote_track_publication_impl.h"
#include "track/remote_video_track_impl.h"
#include "track/track_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "RemoteParticipant";

// Looks the sid up in a copy of the publications map, so the result stays valid if the map changes
// afterwards. Null means either that the sid is unknown or that its publication is not a remote
// one; callers treat both alike.
std::shared_ptr<RemoteTrackPublication> remotePublication(const Participant& participant, const std::string& sid) {
  auto publications = participant.trackPublications();
  auto found = publications.find(sid);
  if (found == publications.end()) return nullptr;
  return std::dynamic_pointer_cast<RemoteTrackPublication>(found->second);
}

// Keys the entry by the publication's own sid, so a second insert under the same sid replaces the
// first instead of adding another.
void insert(Participant::Impl& impl, const std::shared_ptr<TrackPublication>& publication) {
  impl.state.mutate([&](Participant::State& s) { s.trackPublications[publication->sid().stringValue()] = publication; });
}

// The handlers capture the publication by value because events are delivered later, through the
// participant's queue, when the caller's reference may be gone. The static cast requires that
// `impl` belongs to a remote participant.
void notifyPublished(Participant::Impl& impl, const std::shared_ptr<RemoteTrackPublication>& publication) {
  impl.notifyBoth(
      [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
        d.remoteParticipantDidPublishTrack(std::static_pointer_cast<RemoteParticipant>(p), publication);
      },
      [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
        d.roomRemoteParticipantDidPublishTrack(r, std::static_pointer_cast<RemoteParticipant>(p), publication);
      });
}

// Takes a plain sid rather than a publication, since one of the failures it reports is that no
// publication exists for that sid.
void notifyFailedToSubscribe(Participant::Impl& impl, const std::string& sid, const ZentrelError& error) {
  impl.notifyBoth(
      [sid, error](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
        d.participantDidFailToSubscribeTrackWithSid(std::static_pointer_cast<RemoteParticipant>(p), TrackSid(sid),
                                                    error);
      },
      [sid, error](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
        d.roomParticipantDidFailToSubscribeTrackWithSid(r, std::static_pointer_cast<RemoteParticipant>(p),
                                                        TrackSid(sid), error);
      });
}

}  // namespace

// Merges first, then announces, then removes. With publications A and B held and a record listing
// B and C, B is refreshed, C is inserted and, if connected, announced, and A is unpublished
// because it is not in `valid`. A record without tracks therefore unpublishes every remote
// publication.
void setRemotePublications(Participant::Impl& impl, const proto::ParticipantInfo& info,
                           ConnectionState connectionState) {
  auto owner = impl.owner();
  std::vector<std::shared_ptr<RemoteTrackPublication>> added;
  std::set<std::string> valid;
  for (const auto& track : info.tracks()) {
    // Without an owner nothing can be looked up, so each track in the record takes the create
    // branch.
    if (auto existing = owner ? remotePublication(*owner, track.sid()) : nullptr) {
      auto& publication = RemoteTrackPublicationImpl::of(*existing);
      publication.refresh(track);
      if (auto attached = existing->track()) ImplAccess::of(*attached).setMuted(track.muted(), true, false);
      // Set whether or not a track is attached, so a publication that is not subscribed still
      // carries the server's mute state.
      publication.setMetadataMuted(track.muted());
    } else {
      auto publication = RemoteTrackPublicationImpl::create(track, owner);
      insert(impl, publication);
      added.push_back(std::move(publication));
    }
    valid.insert(track.sid());
  }
  // The merge above stands even when the room is gone, but nothing is announced or removed;
  // `unpublishRemote` would throw without a room anyway.
  if (!impl.room()) {
    ZT_LOG_OBJ(LogLevel::error, logType, "_room is nil");
    return;
  }
  // In any other connection state the new publications are added silently, and this function does
  // not announce them later: on the next record they count as existing.
  if (connectionState == ConnectionState::connected) {
    for (const auto& publication : added) notifyPublished(impl, publication);
  }
  auto participant = std::static_pointer_cast<RemoteParticipant>(owner);
  if (!participant) return;
  for (const auto& [sid, publication] : participant->trackPublications()) {
    if (valid.contains(sid)) continue;
    auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication);
    if (!remote) continue;
    // The lambda captures nothing and takes its pointers as by-value parameters, which are copied
    // into the coroutine frame. Captures would live in the closure, which is destroyed at the end
    // of this loop pass, possibly before the coroutine finishes.
    auto body = [](std::shared_ptr<RemoteParticipant> participant,
                   std::shared_ptr<RemoteTrackPublication> publication) -> awaitable<void> {
      try {
        co_await unpublishRemote(participant, publication, true);
      } catch (const std::exception& e) {
        ZT_LOG_OBJ(LogLevel::error, logType, std::string("Failed to unpublish with error: ") + e.what());
      }
    };
    // This function is not a coroutine and cannot await the unpublish, so each removal becomes its
    // own task, with failures logged inside it.
    spawnTask(body(participant, std::move(remote)));
  }
}

awaitable<void> addSubscribedMediaTrack(std::shared_ptr<RemoteParticipant> self,
                                        std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                        std::shared_ptr<rtc::RtpReceiver> receiver, std::string trackSid) {
  auto& impl = ImplAccess::of(*self);
  auto room = impl.room();
  if (!room) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Room is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }
  // The publication must already be known from a server record; a media track whose sid has not
  // been recorded yet ends up in the failure branch.
  auto publication = remotePublication(*self, trackSid);
  if (!publication) {
    std::string sids;
    for (const auto& [sid, known] : self->trackPublications()) sids += (sids.empty() ? "" : ", ") + sid;
    ZT_LOG_OBJ(LogLevel::error, logType,
               "Could not subscribe to mediaTrack " + trackSid +
                   ", unable to locate track publication. existing sids: (" + sids + ")");
    // The same error goes to the delegates and to the caller.
    ZentrelError error(ZentrelErrorType::invalidState, "Could not find published track with sid: " + trackSid);
    notifyFailedToSubscribe(impl, trackSid, error);
    throw error;
  }
  const bool reportStatistics = room->roomOptions().reportRemoteTrackStatistics;
  std::shared_ptr<Track> track;
  switch (mediaTrack->kind()) {
    case rtc::MediaType::audio:
      track = RemoteAudioTrack::Impl::create(publication->name(), publication->source(), mediaTrack, reportStatistics);
      break;
    case rtc::MediaType::video:
      track = RemoteVideoTrack::Impl::create(publication->name(), publication->source(), mediaTrack, reportStatistics);
      break;
    // Thrown before `setTrack`, so the publication keeps whatever track it had.
    default: {
      ZentrelError error(ZentrelErrorType::invalidState,
                         "Unsupported type: " + std::string(rtc::toString(mediaTrack->kind())));
      notifyFailedToSubscribe(impl, trackSid, error);
      throw error;
    }
  }
  auto& publicationImpl = RemoteTrackPublicationImpl::of(*publication);
  // A track received again (subscribed anew) replaces the ended one.
  if (auto replaced = publicationImpl.setTrack(track)) co_await ImplAccess::of(*replaced).stop();
  publicationImpl.setSubscriptionAllowed(true);
  // A missing subscriber is only logged: the track is still started and reported as subscribed,
  // but without a transport and receiver.
  if (auto subscriber = room->subscriber()) {
    ImplAccess::of(*track).setTransportAndReceiver(subscriber, receiver);
  } else {
    ZT_LOG_OBJ(LogLevel::error, logType, "Subscriber is nil");
  }
  insert(impl, publication);
  // Started before the event is raised. If this throws, no subscription is reported and the
  // exception reaches the caller.
  co_await ImplAccess::of(*track).start();
  impl.notifyBoth(
      [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
        d.participantDidSubscribeTrack(std::static_pointer_cast<RemoteParticipant>(p), publication);
      },
      [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
        d.roomParticipantDidSubscribeTrack(r, std::static_pointer_cast<RemoteParticipant>(p), publication);
      });
}

awaitable<void> unpublishRemote(std::shared_ptr<RemoteParticipant> self, std::shared_ptr<RemoteTrackPublication> publication,
                                bool notify) {
  auto& impl = ImplAccess::of(*self);
  if (!impl.room()) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Room is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }
  const std::string sid = publication->sid().stringValue();
  // Erased before the first suspension point, so lookups made while the track is stopping no
  // longer find the publication. Erasing an absent sid does nothing.
  impl.state.mutate([&](Participant::State& s) { s.trackPublications.erase(sid); });
  // With `notify` set, a publication that has a track yields two events, unsubscribed and then
  // unpublished; one without a track yields only the second. If `stop` throws, neither is raised,
  // though the entry is already erased.
  if (auto track = publication->track()) {
    co_await ImplAccess::of(*track).stop();
    if (notify) {
      impl.notifyBoth(
          [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
            d.participantDidUnsubscribeTrack(std::static_pointer_cast<RemoteParticipant>(p), publication);
          },
          [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
            d.roomParticipantDidUnsubscribeTrack(r, std::static_pointer_cast<RemoteParticipant>(p), publication);
          });
    }
  }
  if (!notify) co_return;
  impl.notifyBoth(
      [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
        d.remoteParticipantDidUnpublishTrack(std::static_pointer_cast<RemoteParticipant>(p), publication);
      },
      [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
        d.roomRemoteParticipantDidUnpublishTrack(r, std::static_pointer_cast<RemoteParticipant>(p), publication);
      });
}

// Each publication is awaited before the next begins, so their events keep the map's order.
awaitable<void> unpublishAllRemote(std::shared_ptr<RemoteParticipant> self, bool notify) {
  for (const auto& [sid, publication] : self->trackPublications()) {
    auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication);
    if (!remote) continue;
    // Caught per publication so that one failure does not end the loop. When the room is gone,
    // each call throws before erasing, so every remote entry is logged and stays in the map.
    try {
      co_await unpublishRemote(self, remote, notify);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, "Failed to unpublish track " + sid + " with error " + e.what());
    }
  }
}

}  // namespace zentrel
