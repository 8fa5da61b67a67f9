#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/access_token.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

// What the server takes of every field a client sets, in UTF-8 bytes or
// entries. A request past any of them is refused whole: it changes nothing
// and its sender gets a request response LIMIT_EXCEEDED saying which limit
// (a token past them is refused with HTTP 401 and the same text). Why each
// value: docs/architecture.md, "Server limits".

// From the token.
inline constexpr std::size_t kMaxIdentityBytes = 256;
inline constexpr std::size_t kMaxRoomNameBytes = 256;
// A participant's own, from its token or its updates.
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;
inline constexpr std::size_t kMaxAttributes = 64;
inline constexpr std::size_t kMaxAttributeKeyBytes = 256;
inline constexpr std::size_t kMaxAttributeValueBytes = 1024;
// Tracks.
inline constexpr std::size_t kMaxTracksPerParticipant = 32;
inline constexpr std::size_t kMaxTrackNameBytes = 256;
/// A client's own ids (`cid`, a codec's `cid`) and a track's stream name.
inline constexpr std::size_t kMaxClientIdBytes = 256;
inline constexpr std::size_t kMaxLayersPerTrack = 3;
/// Per request and per track (a request naming a known track adds to it).
inline constexpr std::size_t kMaxCodecsPerTrack = 4;
inline constexpr std::size_t kMaxCodecNameBytes = 32;
// What a request names of others.
/// A sid a request names; the server's own are 15 bytes.
inline constexpr std::size_t kMaxSidBytes = 64;
/// Track sids in one subscription, track-settings or permission request.
inline constexpr std::size_t kMaxTrackReferences = 1024;
/// Participants in one subscription or permission request.
inline constexpr std::size_t kMaxParticipantReferences = 1024;
inline constexpr std::size_t kMaxCandidateBytes = 4 * 1024;
// Data the server relays.
/// A data packet as relayed, the server's stamp of the sender included:
/// the largest data-channel message every peer accepts.
inline constexpr std::size_t kMaxDataPacketBytes = 64 * 1024;
/// A remote procedure call's request or response payload.
inline constexpr std::size_t kMaxRpcPayloadBytes = 15360;

/// Why a request or token is past a limit (a text for the client and the
/// log that quotes none of its values), or none when it is within all of
/// them. Limits that depend on what the server holds (tracks per
/// participant, codecs per track, attributes after a merge) are checked
/// where the request is applied.
std::optional<std::string> exceededLimit(const AccessTokenClaims& claims);
std::optional<std::string> exceededLimit(const proto::UpdateParticipantMetadata& update);
std::optional<std::string> exceededLimit(const proto::AddTrackRequest& request);
std::optional<std::string> exceededLimit(const proto::MuteTrackRequest& request);
std::optional<std::string> exceededLimit(const proto::UpdateSubscription& update);
std::optional<std::string> exceededLimit(const proto::UpdateTrackSettings& settings);
std::optional<std::string> exceededLimit(const proto::SubscriptionPermission& permission);
std::optional<std::string> exceededLimit(const proto::TrickleRequest& trickle);
/// `packet` as the server relays it (stamped with its sender).
std::optional<std::string> exceededLimit(const proto::DataPacket& packet);

/// "<what> is longer than <limit> bytes", "more than <limit> <what>".
std::string tooLong(std::string_view what, std::size_t limit);
std::string tooMany(std::string_view what, std::size_t limit);

}  // namespace zentrel::server
