/*
 * Turns the server's records of rooms and participants into protocol messages, and settles who is
 * in a room and who may receive whose tracks. For a track, wantsTrack gives the subscriber's side
 * and allowsSubscriber the publisher's, the latter through an index that
 * SubscriberPermissions::from builds from the permission message. A room shares ownership of its
 * participants, so one that was found or removed stays valid for as long as the caller holds it.
 * Nothing here locks; broadcast uses the connections, which belong to the server's thread.
 */
#include "server/server_room.h"

#include <algorithm>

namespace zentrel::server {

proto::ParticipantInfo ServerParticipant::info() const {
  proto::ParticipantInfo info;
  info.set_sid(sid);
  info.set_identity(identity);
  info.set_name(name);
  info.set_metadata(metadata);
  info.mutable_attributes()->insert(attributes.begin(), attributes.end());
  info.set_state(state);
  // Whole seconds, rounded down: 1999 ms gives 1 here, and the next field keeps the 1999.
  info.set_joined_at(joinedAtMs / 1000);
  info.set_joined_at_ms(joinedAtMs);
  info.set_version(version);
  info.set_kind(proto::ParticipantInfo::STANDARD);
  info.set_region("local");
  for (const auto& track : tracks) {
    if (track.announced) *info.add_tracks() = track.info;
  }
  // Counts the tracks copied above, so it must follow the loop: a participant whose tracks all
  // await negotiation is no publisher yet.
  info.set_is_publisher(info.tracks_size() > 0);
  auto* permission = info.mutable_permission();
  permission->set_can_subscribe(claims.grant.canSubscribe);
  permission->set_can_publish(claims.grant.canPublish);
  permission->set_can_publish_data(claims.grant.canPublishData);
  permission->set_can_update_metadata(claims.grant.canUpdateMetadata);
  permission->set_hidden(claims.grant.hidden);
  return info;
}

// The pointer is into `tracks`: adding or erasing a track can invalidate it.
ServerTrack* ServerParticipant::findTrack(const std::string& sid) {
  for (auto& track : tracks) {
    if (track.info.sid() == sid) return &track;
  }
  return nullptr;
}

bool ServerParticipant::wantsTrack(const std::string& trackSid) const {
  // A refusal by name wins over both autoSubscribe and a request by name, so a sid in both sets is
  // not wanted.
  if (!claims.grant.canSubscribe || unsubscribeRequested.contains(trackSid)) return false;
  return autoSubscribe || subscribeRequested.contains(trackSid);
}

bool ServerParticipant::allowsSubscriber(const ServerParticipant& subscriber, const std::string& trackSid) const {
  return permissions.allows(subscriber.sid, subscriber.identity, trackSid);
}

SubscriberPermissions SubscriberPermissions::from(const proto::SubscriptionPermission& permission) {
  SubscriberPermissions index;
  // False with no entries below lets nobody subscribe.
  index.allParticipants = permission.all_participants();
  // Entries naming the same participant add up.
  auto add = [](Grant& grant, const proto::TrackPermission& entry) {
    grant.allTracks = grant.allTracks || entry.all_tracks();
    grant.trackSids.insert(entry.track_sids().begin(), entry.track_sids().end());
  };
  for (const auto& entry : permission.track_permissions()) {
    // An entry with both a sid and an identity is indexed under each, and matching either one is
    // enough. One with neither grants nothing.
    if (!entry.participant_sid().empty()) add(index.bySid[entry.participant_sid()], entry);
    if (!entry.participant_identity().empty()) add(index.byIdentity[entry.participant_identity()], entry);
  }
  return index;
}

bool SubscriberPermissions::allows(const std::string& subscriberSid, const std::string& subscriberIdentity,
                                   const std::string& trackSid) const {
  if (allParticipants) return true;
  auto grants = [&](const std::unordered_map<std::string, Grant>& by, const std::string& key) {
    auto it = by.find(key);
    return it != by.end() && (it->second.allTracks || it->second.trackSids.contains(trackSid));
  };
  return grants(bySid, subscriberSid) || grants(byIdentity, subscriberIdentity);
}

ServerRoom::ServerRoom(std::string sid, std::string name, std::int64_t creationTimeMs)
    : sid_(std::move(sid)), name_(std::move(name)), creationTimeMs_(creationTimeMs) {}

proto::Room ServerRoom::info() const {
  proto::Room room;
  room.set_sid(sid_);
  room.set_name(name_);
  room.set_creation_time(creationTimeMs_ / 1000);
  room.set_creation_time_ms(creationTimeMs_);
  // Hidden participants are left out of the count but still occupy the room: with one hidden among
  // three this gives 2.
  room.set_num_participants(static_cast<std::uint32_t>(std::count_if(
      participants_.begin(), participants_.end(), [](const auto& p) { return !p->claims.grant.hidden; })));
  room.set_empty_timeout(0);
  room.set_departure_timeout(0);
  auto* opus = room.add_enabled_codecs();
  opus->set_mime("audio/opus");
  auto* vp8 = room.add_enabled_codecs();
  vp8->set_mime("video/VP8");
  return room;
}

void ServerRoom::add(std::shared_ptr<ServerParticipant> participant) {
  participants_.push_back(std::move(participant));
}

std::shared_ptr<ServerParticipant> ServerRoom::remove(const std::string& sid) {
  auto it = std::find_if(participants_.begin(), participants_.end(), [&](const auto& p) { return p->sid == sid; });
  if (it == participants_.end()) return nullptr;
  // Copied before the erase, which destroys the room's own pointer and invalidates `it`.
  auto participant = *it;
  participants_.erase(it);
  return participant;
}

std::shared_ptr<ServerParticipant> ServerRoom::findBySid(const std::string& sid) const {
  for (const auto& p : participants_) {
    if (p->sid == sid) return p;
  }
  return nullptr;
}

std::shared_ptr<ServerParticipant> ServerRoom::findByIdentity(const std::string& identity) const {
  for (const auto& p : participants_) {
    if (p->identity == identity) return p;
  }
  return nullptr;
}

void ServerRoom::broadcast(const proto::SignalResponse& response, const ServerParticipant* except) const {
  for (const auto& p : participants_) {
    // Participants that are away have no connection and miss the message; it is not kept for them
    // here. Sending must not add or remove participants, as that would invalidate this loop.
    if (p.get() != except && p->connection) p->connection->send(response);
  }
}

}  // namespace zentrel::server
