/*
 * Checks what a client sent, or what its token claims, against the limits in the header and
 * returns the refusal text for the first one exceeded, or nothing when none is. The exceededLimit
 * overloads walk their fields in a fixed order and stop at the first refusal, using small helpers
 * for lengths and counts. Nothing is modified, so a caller can run a check before it applies a
 * request. Requests that spread track sids over several lists add them to one shared counter,
 * which makes the limit hold for the request as a whole.
 */
#include "server/request_limits.h"

#include <string_view>

namespace zentrel::server {
namespace {

using Refusal = std::optional<std::string>;

// The length is size(), so bytes and not characters, and the limit itself still passes: with a
// limit of 256, 256 bytes are accepted and 257 refused.
Refusal checkLength(const std::string& value, std::string_view what, std::size_t limit) {
  if (value.size() > limit) return tooLong(what, limit);
  return std::nullopt;
}

// A template because counts come both as the int of protobuf's size methods and as std::size_t;
// the cast brings them to one unsigned type before comparing.
template <class Count>
Refusal checkCount(Count count, std::string_view what, std::size_t limit) {
  if (static_cast<std::size_t>(count) > limit) return tooMany(what, limit);
  return std::nullopt;
}

// Counts a request's track sids against kMaxTrackReferences and checks
// each one's length.
class TrackReferences {
 public:
  // Call it once per list of the same request. The running total is tested before the list is
  // walked, so an oversized list is refused without looking at its sids. For example, 1000 sids in
  // a first list and 25 in a second make 1025, past 1024, although neither list is too long alone.
  template <class Sids>
  Refusal add(const Sids& sids) {
    count_ += static_cast<std::size_t>(sids.size());
    if (auto refusal = checkCount(count_, "track sids", kMaxTrackReferences)) return refusal;
    for (const auto& sid : sids) {
      if (auto refusal = checkLength(sid, "a track sid", kMaxSidBytes)) return refusal;
    }
    return std::nullopt;
  }

 private:
  // The total over the lists added so far, so an instance must not outlive the request it counts.
  std::size_t count_ = 0;
};

}  // namespace

std::string tooLong(std::string_view what, std::size_t limit) {
  return std::string(what) + " is longer than " + std::to_string(limit) + " bytes";
}

std::string tooMany(std::string_view what, std::size_t limit) {
  return "more than " + std::to_string(limit) + " " + std::string(what);
}

Refusal exceededLimit(const AccessTokenClaims& claims) {
  if (auto refusal = checkLength(claims.identity, "identity", kMaxIdentityBytes)) return refusal;
  if (auto refusal = checkLength(claims.grant.room, "room name", kMaxRoomNameBytes)) return refusal;
  if (auto refusal = checkLength(claims.name, "name", kMaxNameBytes)) return refusal;
  return checkLength(claims.metadata, "metadata", kMaxMetadataBytes);
}

// Looks at the update alone. Whether the participant's attributes stay within kMaxAttributes after
// the merge depends on those it already has, which updateMetadata counts itself.
Refusal exceededLimit(const proto::UpdateParticipantMetadata& update) {
  if (auto refusal = checkLength(update.name(), "name", kMaxNameBytes)) return refusal;
  if (auto refusal = checkLength(update.metadata(), "metadata", kMaxMetadataBytes)) return refusal;
  if (auto refusal = checkCount(update.attributes().size(), "attributes", kMaxAttributes)) return refusal;
  for (const auto& [key, value] : update.attributes()) {
    if (auto refusal = checkLength(key, "an attribute key", kMaxAttributeKeyBytes)) return refusal;
    if (auto refusal = checkLength(value, "an attribute value", kMaxAttributeValueBytes)) return refusal;
  }
  return std::nullopt;
}

// The layer and codec counts are those of this request; addTrack checks the codecs again together
// with those the track already has.
Refusal exceededLimit(const proto::AddTrackRequest& request) {
  if (auto refusal = checkLength(request.cid(), "cid", kMaxClientIdBytes)) return refusal;
  if (auto refusal = checkLength(request.sid(), "sid", kMaxSidBytes)) return refusal;
  if (auto refusal = checkLength(request.name(), "track name", kMaxTrackNameBytes)) return refusal;
  if (auto refusal = checkLength(request.stream(), "stream", kMaxClientIdBytes)) return refusal;
  if (auto refusal = checkCount(request.layers_size(), "layers", kMaxLayersPerTrack)) return refusal;
  if (auto refusal = checkCount(request.simulcast_codecs_size(), "simulcast codecs", kMaxCodecsPerTrack)) {
    return refusal;
  }
  for (const auto& codec : request.simulcast_codecs()) {
    if (auto refusal = checkLength(codec.codec(), "a codec name", kMaxCodecNameBytes)) return refusal;
    if (auto refusal = checkLength(codec.cid(), "a codec's cid", kMaxClientIdBytes)) return refusal;
  }
  return std::nullopt;
}

Refusal exceededLimit(const proto::MuteTrackRequest& request) {
  return checkLength(request.sid(), "a track sid", kMaxSidBytes);
}

Refusal exceededLimit(const proto::UpdateSubscription& update) {
  if (auto refusal = checkCount(update.participant_tracks_size(), "participants", kMaxParticipantReferences)) {
    return refusal;
  }
  // One counter for the plain list and the lists per participant, so splitting sids between them
  // does not raise the limit.
  TrackReferences sids;
  if (auto refusal = sids.add(update.track_sids())) return refusal;
  for (const auto& tracks : update.participant_tracks()) {
    if (auto refusal = checkLength(tracks.participant_sid(), "a participant sid", kMaxSidBytes)) return refusal;
    if (auto refusal = sids.add(tracks.track_sids())) return refusal;
  }
  return std::nullopt;
}

Refusal exceededLimit(const proto::UpdateTrackSettings& settings) {
  TrackReferences sids;
  return sids.add(settings.track_sids());
}

Refusal exceededLimit(const proto::SubscriptionPermission& permission) {
  if (auto refusal = checkCount(permission.track_permissions_size(), "participants", kMaxParticipantReferences)) {
    return refusal;
  }
  TrackReferences sids;
  for (const auto& entry : permission.track_permissions()) {
    if (auto refusal = checkLength(entry.participant_sid(), "a participant sid", kMaxSidBytes)) return refusal;
    if (auto refusal = checkLength(entry.participant_identity(), "an identity", kMaxIdentityBytes)) return refusal;
    if (auto refusal = sids.add(entry.track_sids())) return refusal;
  }
  return std::nullopt;
}

Refusal exceededLimit(const proto::TrickleRequest& trickle) {
  return checkLength(trickle.candidateinit(), "a candidate", kMaxCandidateBytes);
}

// The size is that of the serialized packet, so the sender's stamp has to be set before this call.
// An RPC payload has its own, lower limit: one of 20000 bytes fits the packet limit of 65536 but
// is refused for exceeding 15360.
Refusal exceededLimit(const proto::DataPacket& packet) {
  if (packet.ByteSizeLong() > kMaxDataPacketBytes) return tooLong("a data packet", kMaxDataPacketBytes);
  if (packet.has_rpc_request())
    return checkLength(packet.rpc_request().payload(), "a call's payload", kMaxRpcPayloadBytes);
  if (packet.has_rpc_response()) {
    return checkLength(packet.rpc_response().payload(), "a call's answer", kMaxRpcPayloadBytes);
  }
  return std::nullopt;
}

}  // namespace zentrel::server
