// What the room does with the signal client's events.
#include "room/room_impl.h"

#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/logging.h>
#include <zentrel/remote_track_publication.h>

#include <algorithm>
#include <set>

#include "data/rpc_endpoint.h"
#include "participant/participant_impl.h"
#include "support/disconnect_reason.h"
#include "support/impl_access.h"
#include "support/task.h"
#include "track/local_track_publication_impl.h"
#include "track/remote_track_publication_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

// Turns events from the signal connection into changes of the room's state, its participants and
// their track publications, and then into delegate events. The connect response fills `state_` and
// the participants; later updates for participants, speakers, tracks and the token refine that
// record. Offers, answers and ICE candidates go to the transports, and a wait there holds back
// later events, so they are applied in arrival order. A leave or a lost connection stops a connect
// in progress and ends the session. Where a handler changes `state_` and also tells the
// application, it publishes first, so a delegate that reads the snapshot finds the change.
std::string serverInfoText(const proto::ServerInfo& info) {
  return "ServerInfo(edition: " + proto::ServerInfo::Edition_Name(info.edition()) + ", version: " + info.version() +
         ", protocol: " + std::to_string(info.protocol()) + ", region: " + info.region() +
         ", nodeID: " + info.node_id() + ", debugInfo: " + info.debug_info() + ")";
}

// Log text for a list of protobuf messages: an empty list gives "[]", and messages a and b give
// "[a, b]".
template <class Message>
std::string listText(const std::vector<Message>& messages) {
  std::string text = "[";
  for (const auto& message : messages) {
    // The opening bracket is the one character present before the first message, so a size above 1
    // means that something has been written and a separator is due.
    if (text.size() > 1) text += ", ";
    text += message.ShortDebugString();
  }
  return text + "]";
}

// The local participant when `sid` is its sid, else the remote one with it.
std::shared_ptr<Participant> participantWithSid(const Room::Impl::State& state,
                                                const std::shared_ptr<LocalParticipant>& local,
                                                const std::string& sid) {
  // The local participant may have no sid yet; the lookup then goes straight on to the remote
  // participants, and gives null when none of them matches.
  if (auto localSid = local->sid(); localSid && localSid->stringValue() == sid) return local;
  return state.remoteParticipantWithSid(sid);
}

}  // namespace

// Every handler here runs on the room's queue, one at a time.

awaitable<void> Room::Impl::signalClientDidUpdateConnectionStateOldStateDisconnectError(
    SignalClient& client, ConnectionState newState, ConnectionState oldState,
    std::optional<ZentrelError> disconnectError) {
  // Without reconnection a lost signal connection ends the session. Only a
  // session that is still gone counts: a late report of an earlier session
  // must not end a newer one.
  if (newState == ConnectionState::disconnected && oldState != ConnectionState::disconnected &&
      client.connectionState() == ConnectionState::disconnected) {
    // A close that carries no error still needs one, because both the aborted connect and the
    // ended session are given a reason.
    const ZentrelError error =
        disconnectError.value_or(ZentrelError(ZentrelErrorType::network, "Signal connection closed"));
    // A connect whose join was answered would otherwise wait for transports
    // that can no longer be negotiated, or come up on a dead session.
    if (state_.connectionState == ConnectionState::connecting && state_.signalJoined) abortConnect(error);
    endSession(error);
  }
  // Nothing in this handler waits, but the `co_return` is what makes the function a coroutine;
  // without it no awaitable would be returned. The same holds for the other handlers that end this
  // way.
  co_return;
}

// Seeds the session from the server's join: room record, local participant, and the remote
// participants already present. Those are added without a connect event; that event is for
// participants who arrive later, through `signalClientDidUpdateParticipants`.
awaitable<void> Room::Impl::signalClientDidReceiveConnectResponse(SignalClient&, SignalConnectResponse response) {
  // The response is a variant; an alternative other than a join changes nothing here.
  const auto* join = std::get_if<proto::JoinResponse>(&response);
  if (!join) co_return;
  if (join->has_server_info()) ZT_LOG_OBJ(LogLevel::info, "Room", serverInfoText(join->server_info()));
  const auto& room = join->room();
  state_.sid = room.sid();
  state_.name = room.name();
  state_.maxParticipants = static_cast<int>(room.max_participants());
  // Zero means that the server did not set the field. The millisecond value is preferred and cut
  // down to whole seconds, so 1700000000500 is stored as 1700000000; otherwise the field already
  // in seconds is used. With both at zero, `creationTime` keeps what it had.
  if (room.creation_time_ms() != 0) {
    state_.creationTime = room.creation_time_ms() / 1000;
  } else if (room.creation_time() != 0) {
    state_.creationTime = room.creation_time();
  }
  if (join->has_server_info()) state_.serverInfo = join->server_info();
  ImplAccess::of(*localParticipant).setInfo(join->participant(), state_.connectionState);
  ImplAccess::of(*localParticipant).setEnabledPublishCodecs(join->enabled_publish_codecs());
  // Participants get a weak reference to the room: the room holds them in `state_`, so an owning
  // pointer back could keep both alive for good.
  std::weak_ptr<Impl> weak = weak_from_this();
  for (const auto& other : join->other_participants()) {
    const ParticipantIdentity identity(other.identity());
    // An identity already in the map, including one repeated within the response, keeps its
    // existing object, so pointers handed out earlier stay the ones in the map.
    if (state_.remoteParticipants.contains(identity)) continue;
    state_.remoteParticipants.emplace(identity, Participant::Impl::makeRemote(weak, other, state_.connectionState));
  }
  updateRoomInfo(room);
  // Resumed last, so that whoever waits for the sid wakes after the room record and the
  // participants have been filled in.
  sidCompleter_.resume(room.sid());
}

// Answers an offer from the server for the subscriber connection. A failure at any step is logged
// and does not by itself end the session.
awaitable<void> Room::Impl::signalClientDidReceiveOffer(SignalClient&, SessionDescription offer) {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "Received offer, creating & sending answer...");
  // An own reference keeps the transport alive across the waits below, even if a clean-up on the
  // same queue clears `state_.subscriber` in the meantime.
  auto subscriber = state_.subscriber;
  if (!subscriber) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Failed to send answer, subscriber is nil");
    co_return;
  }
  try {
    // The order is fixed by WebRTC: an answer can be created only once the remote offer is set,
    // and it must be applied locally as well as sent. `answer` is passed by copy to the local
    // description because it is moved into the send afterwards.
    co_await subscriber->setRemoteDescription(std::move(offer));
    SessionDescription answer = co_await subscriber->createAnswer();
    co_await subscriber->setLocalDescription(answer);
    co_await signalClient->sendAnswer(std::move(answer));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Failed to send answer with error: ") + e.what());
  }
}

awaitable<void> Room::Impl::signalClientDidReceiveAnswer(SignalClient&, SessionDescription answer) {
  try {
    // The publisher is the side that makes offers, so an answer from the server belongs to it. It
    // is fetched inside the `try`, so a failure to get it is logged just like a failure to apply
    // the answer.
    auto publisher = requirePublisher();
    co_await publisher->setRemoteDescription(std::move(answer));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Failed to set remote description, error: ") + e.what());
  }
}

awaitable<void> Room::Impl::signalClientDidReceiveIceCandidateTarget(SignalClient&, IceCandidate candidate,
                                                                     proto::SignalTarget target) {
  // A target other than SUBSCRIBER selects the publisher.
  auto transport = target == proto::SUBSCRIBER ? state_.subscriber : state_.publisher;
  if (!transport) {
    ZT_LOG_OBJ(LogLevel::error, "Room",
               "Failed to add ice candidate, transport is nil for target: " + proto::SignalTarget_Name(target));
    co_return;
  }
  try {
    // The wait keeps candidates in the order received. A failed one is logged and dropped, and the
    // following candidates are still tried.
    co_await transport->addIceCandidate(std::move(candidate));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "Room",
               "Failed to add ice candidate for transport: " + proto::SignalTarget_Name(target) +
                   ", error: " + e.what());
  }
}

// `canReconnect` is logged but has no effect on what follows.
awaitable<void> Room::Impl::signalClientDidReceiveLeaveReason(SignalClient&, bool canReconnect,
                                                              proto::DisconnectReason reason) {
  ZT_LOG_OBJ(LogLevel::debug, "Room",
             std::string("canReconnect: ") + (canReconnect ? "true" : "false") +
                 ", reason: " + proto::DisconnectReason_Name(reason));
  // No reconnection yet: any leave from the server ends the session, or
  // fails the connect that was building it.
  const ZentrelError error = errorFromDisconnectReason(reason);
  // Unlike a lost signal connection, a leave aborts the connect whether or not its join was
  // answered. Aborting comes first, so that the connect fails with the server's reason.
  if (state_.connectionState == ConnectionState::connecting) abortConnect(error);
  endSession(error);
  co_return;
}

// Sorts each record into one of four cases: the local participant, one leaving, one already known,
// or a newcomer. With A new and B disconnected in one update, A enters the map and is published, B
// is then removed, and A's connect event comes last.
awaitable<void> Room::Impl::signalClientDidUpdateParticipants(SignalClient&,
                                                              std::vector<proto::ParticipantInfo> participants) {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "participants: " + listText(participants));
  std::vector<ParticipantIdentity> leaving;
  std::vector<std::shared_ptr<RemoteParticipant>> joined;
  std::weak_ptr<Impl> weak = weak_from_this();
  const auto localIdentity = localParticipant->identity();
  for (const auto& info : participants) {
    const ParticipantIdentity identity(info.identity());
    // Checked before the disconnected state, so a record of the local participant updates its info
    // and never lands in `leaving`.
    if (localIdentity && *localIdentity == identity) {
      ImplAccess::of(*localParticipant).setInfo(info, state_.connectionState);
      continue;
    }
    if (info.state() == proto::ParticipantInfo::DISCONNECTED) {
      leaving.push_back(identity);
      continue;
    }
    // Also catches a newcomer listed twice in one update: the second record finds the entry made
    // by the first, so `joined` holds the participant once.
    if (auto it = state_.remoteParticipants.find(identity); it != state_.remoteParticipants.end()) {
      ImplAccess::of(*it->second).setInfo(info, state_.connectionState);
      continue;
    }
    auto participant = Participant::Impl::makeRemote(weak, info, state_.connectionState);
    state_.remoteParticipants.emplace(identity, participant);
    joined.push_back(std::move(participant));
  }
  publish();
  if (!leaving.empty()) co_await removeParticipants(std::move(leaving));
  // Read after the removals, which may wait while the connection state changes. Before the room is
  // connected, newcomers are added without an event.
  if (state_.connectionState != ConnectionState::connected) co_return;
  for (const auto& participant : joined) {
    notify([participant](RoomDelegate& d, Room& room) { d.roomParticipantDidConnect(room, participant); });
  }
}

awaitable<void> Room::Impl::removeParticipants(std::vector<ParticipantIdentity> identities) {
  for (const auto& identity : identities) {
    // Extracting takes the entry out of the map but keeps the participant alive for the steps
    // below. As this precedes the waits, lookups no longer find a participant whose tracks are
    // being taken down. An unknown identity, or one repeated in the list, gives an empty node and
    // is skipped.
    auto node = state_.remoteParticipants.extract(identity);
    if (!node) {
      ZT_LOG_OBJ(LogLevel::error, "Room",
                 "Failed to process participant disconnection, error: Participant not found for " +
                     identity.stringValue());
      continue;
    }
    publish();
    auto participant = std::move(node.mapped());
    // Calls waiting on this participant end now rather than at their time-out.
    if (rpc) rpc->participantDidDisconnect(identity.stringValue());
    // Tracks go before the participant does: the disconnect event follows their unpublishing, and
    // `cleanUp` comes after that event has been handed over.
    co_await unpublishAllRemote(participant, true);
    auto& impl = ImplAccess::of(*participant);
    // The static cast back to `RemoteParticipant` holds because the pointer came out of the map of
    // remote participants.
    impl.notifyRoomLast(participant, [](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
      d.roomParticipantDidDisconnect(room, std::static_pointer_cast<RemoteParticipant>(p));
    });
    impl.cleanUp();
  }
}

awaitable<void> Room::Impl::signalClientDidUpdateRoom(SignalClient&, proto::Room room) {
  updateRoomInfo(room);
  co_return;
}

// The update is a difference, not the full list: current speakers it does not mention stay. With A
// at 0.2 and B at 0.5 speaking, an update that stops A and starts C at 0.3 leaves C, then B.
awaitable<void> Room::Impl::signalClientDidUpdateSpeakers(SignalClient&, std::vector<proto::SpeakerInfo> speakers) {
  ZT_LOG_OBJ(LogLevel::trace, "Room", "speakers: " + listText(speakers));
  std::vector<std::pair<std::string, std::shared_ptr<Participant>>> bySid;
  for (const auto& speaker : state_.activeSpeakers) {
    // A current speaker without a sid cannot be matched against the update and drops out of the
    // list.
    if (auto sid = speaker->sid()) bySid.emplace_back(sid->stringValue(), speaker);
  }
  for (const auto& info : speakers) {
    auto participant = participantWithSid(state_, localParticipant, info.sid());
    if (!participant) continue;
    // Written for those who stopped speaking too, so that their level and flag do not keep old
    // values.
    ImplAccess::of(*participant).state.mutate([&](Participant::State& p) {
      p.audioLevel = info.level();
      p.isSpeaking = info.active();
    });
    // Removing before adding covers both cases: a participant still active is not listed twice,
    // and one no longer active is gone.
    std::erase_if(bySid, [&](const auto& entry) { return entry.first == info.sid(); });
    if (info.active()) bySid.emplace_back(info.sid(), participant);
  }
  std::vector<std::shared_ptr<Participant>> active;
  for (auto& [sid, participant] : bySid) active.push_back(participant);
  // Sorted from quietest to loudest, using the levels just written above; equal levels keep their
  // order.
  std::stable_sort(active.begin(), active.end(),
                   [](const auto& a, const auto& b) { return a->audioLevel() < b->audioLevel(); });
  state_.activeSpeakers = active;
  publish();
  if (state_.connectionState == ConnectionState::connected) {
    // Sent for each update of a connected room, with an empty list once the last speaker has
    // stopped.
    notify([active](RoomDelegate& d, Room& room) { d.roomDidUpdateSpeakingParticipants(room, active); });
  }
  co_return;
}

awaitable<void> Room::Impl::signalClientDidUpdateConnectionQuality(SignalClient&,
                                                                   std::vector<proto::ConnectionQualityInfo> updates) {
  ZT_LOG_OBJ(LogLevel::trace, "Room", "connectionQuality: " + listText(updates));
  for (const auto& update : updates) {
    auto participant = participantWithSid(state_, localParticipant, update.participant_sid());
    if (!participant) continue;
    const ConnectionQuality quality = connectionQualityFrom(update.quality());
    // The quality lives in the participant's own state and the room's `State` is unchanged, so
    // there is no `publish()` here.
    ImplAccess::of(*participant).state.mutate([&](Participant::State& p) { p.connectionQuality = quality; });
  }
  co_return;
}

awaitable<void> Room::Impl::signalClientDidUpdateToken(SignalClient&, std::string token) {
  state_.token = std::move(token);
  // Makes the new token visible to readers of the snapshot on other threads.
  publish();
  co_return;
}

namespace {

// Null when the sid is unknown, or when the publication found is not a local one; callers must
// check.
std::shared_ptr<LocalTrackPublication> localPublication(const std::shared_ptr<LocalParticipant>& participant,
                                                        const std::string& sid) {
  auto publications = participant->trackPublications();
  auto found = publications.find(sid);
  if (found == publications.end()) return nullptr;
  return std::dynamic_pointer_cast<LocalTrackPublication>(found->second);
}

// Finds the participant by its sid first, then the track among its publications. Null when either
// is missing, which can happen when an update refers to someone who has already left.
std::shared_ptr<RemoteTrackPublication> remotePublication(const Room::Impl::State& state,
                                                          const std::string& participantSid,
                                                          const std::string& trackSid) {
  auto participant = state.remoteParticipantWithSid(participantSid);
  if (!participant) return nullptr;
  auto publications = participant->trackPublications();
  auto found = publications.find(trackSid);
  if (found == publications.end()) return nullptr;
  return std::dynamic_pointer_cast<RemoteTrackPublication>(found->second);
}

}  // namespace

// Both run in tasks of their own: muting and unpublishing wait on the
// engine and the signal connection, which must not hold the room's inbox.
awaitable<void> Room::Impl::signalClientDidUpdateRemoteMuteMuted(SignalClient&, std::string trackSid, bool muted) {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "trackSid: " + trackSid + " isMuted: " + (muted ? "true" : "false"));
  auto publication = localPublication(localParticipant, trackSid);
  // A mute request for a track that is not published here is dropped without a log entry.
  if (!publication) co_return;
  // The lambda captures nothing and takes its data as parameters by value: parameters are copied
  // into the coroutine's frame, while captures would stay in the closure, which is gone once this
  // handler returns and the task is still running.
  auto body = [](std::shared_ptr<LocalTrackPublication> publication, bool muted) -> awaitable<void> {
    // Nobody awaits the task, so its failure is caught and logged inside it.
    try {
      auto& impl = LocalTrackPublicationImpl::of(*publication);
      if (muted) {
        co_await impl.mute();
      } else {
        co_await impl.unmute();
      }
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "Room", std::string("Failed to update mute for publication, error: ") + e.what());
    }
  };
  spawnTask(body(std::move(publication), muted));
}

awaitable<void> Room::Impl::signalClientDidUnpublishLocalTrack(SignalClient&, proto::TrackUnpublishedResponse response) {
  auto publication = localPublication(localParticipant, response.track_sid());
  if (!publication) {
    ZT_LOG_OBJ(LogLevel::warning, "Room", "track publication not found");
    co_return;
  }
  // Parameters rather than captures, as in the mute task above, so that participant and
  // publication live as long as the task does.
  auto body = [](std::shared_ptr<LocalParticipant> participant,
                 std::shared_ptr<LocalTrackPublication> publication) -> awaitable<void> {
    // Built before unpublishing, so both the success and the failure message name the track as it
    // was beforehand.
    const std::string track = "Track(sid: " + publication->sid().stringValue() + ", name: " + publication->name() + ")";
    try {
      co_await unpublishLocal(participant, publication, true);
      ZT_LOG_OBJ(LogLevel::debug, "Room", "Unpublished track(" + track + ")");
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "Room", "Failed to unpublish track(" + track + "), error: " + e.what());
    }
  };
  spawnTask(body(localParticipant, std::move(publication)));
}

awaitable<void> Room::Impl::signalClientDidUpdateTrackStreamStates(SignalClient&,
                                                                   std::vector<proto::StreamStateInfo> states) {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "did update trackStates: " + listText(states));
  for (const auto& info : states) {
    auto publication = remotePublication(state_, info.participant_sid(), info.track_sid());
    if (!publication) continue;
    RemoteTrackPublicationImpl::of(*publication).state.mutate([&](TrackPublication::Impl::State& s) {
      // A state other than ACTIVE counts as paused.
      s.streamState = info.state() == proto::ACTIVE ? StreamState::active : StreamState::paused;
    });
  }
  co_return;
}

awaitable<void> Room::Impl::signalClientDidUpdateSubscriptionPermission(SignalClient&,
                                                                        proto::SubscriptionPermissionUpdate update) {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "did update subscriptionPermission: " + update.ShortDebugString());
  auto publication = remotePublication(state_, update.participant_sid(), update.track_sid());
  if (publication) RemoteTrackPublicationImpl::of(*publication).setSubscriptionAllowed(update.allowed());
  co_return;
}

awaitable<void> Room::Impl::signalClientDidUpdateSubscribedCodecsQualitiesForTrackSid(
    SignalClient&, std::vector<proto::SubscribedCodec>, std::vector<proto::SubscribedQuality>, std::string) {
  // `exchange` returns the previous value, so the first call sees false and logs, and later ones
  // stay quiet, across sessions of the same room too.
  if (!loggedUnhandledQualities_.exchange(true)) {
    ZT_LOG_OBJ(LogLevel::info, "Room", "Not handled: subscribed_quality_update (every published layer stays on)");
  }
  co_return;
}

awaitable<void> Room::Impl::signalClientDidSubscribeTrack(SignalClient&, std::string trackSid) {
  auto publication = localPublication(localParticipant, trackSid);
  if (!publication) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", "Could not find local track publication for subscribed event");
    co_return;
  }
  // A local copy for the events to capture by value; naming the member in them would capture
  // `this` instead, and they may run after this handler has returned.
  auto participant = localParticipant;
  notify([participant, publication](RoomDelegate& d, Room& room) {
    d.roomLocalParticipantRemoteDidSubscribeTrack(room, participant, publication);
  });
  // The same event goes to two audiences: the room's delegates above, and here those registered on
  // the local participant itself.
  ImplAccess::of(*participant).delegates.notify([participant, publication](ParticipantDelegate& d) {
    d.localParticipantRemoteDidSubscribeTrack(participant, publication);
  });
}

}  // namespace zentrel
