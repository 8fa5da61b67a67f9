#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/access_token.h"
#include "server/media_lines.h"
#include "server/signal_connection.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

class PeerSession;

/// What the server received of one stream (one simulcast layer) of a
/// published track.
struct ReceivedStream {
  std::string rid;  // empty for a track of one layer
  std::uint32_t ssrc = 0;
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;  // depayloaded (audio: packets of Opus)
  std::uint64_t keyFrames = 0;

  bool operator==(const ReceivedStream&) const = default;
};

/// One track a subscriber is subscribed to, as the room decided it.
struct ServerSubscription {
  std::string publisherSid;
  /// Whether the track is forwarded to the subscriber now (false while the
  /// publisher does not allow it).
  bool forwarding = false;
  /// The permission the subscriber was last told of, if any.
  std::optional<bool> allowedSent;
};

/// A track a participant asked to publish.
struct ServerTrack {
  /// The client's id of the track: the add-track request's `cid`, and the
  /// track id of its m-line's "a=msid".
  std::string cid;
  proto::TrackInfo info;
  /// Whether its m-line has been negotiated: only then do others hear of it.
  bool announced = false;
};

/// Who may subscribe to a participant's tracks, indexed from its last
/// `SubscriptionPermission`, so that a lookup costs the same however long
/// the permission is (the room asks once per subscriber and track).
struct SubscriberPermissions {
  struct Grant {
    bool allTracks = false;
    std::unordered_set<std::string> trackSids;
  };
  bool allParticipants = true;
  std::unordered_map<std::string, Grant> bySid;
  std::unordered_map<std::string, Grant> byIdentity;

  static SubscriberPermissions from(const proto::SubscriptionPermission& permission);
  bool allows(const std::string& subscriberSid, const std::string& subscriberIdentity,
              const std::string& trackSid) const;
};

/// One participant of a room, as the server keeps it.
struct ServerParticipant {
  std::string sid;
  std::string identity;
  std::string roomName;
  AccessTokenClaims claims;
  // What others see of the participant: from the token at first, then as
  // the participant updates it (when its grant allows).
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
  std::int64_t joinedAtMs = 0;
  std::uint32_t version = 0;
  proto::ParticipantInfo::State state = proto::ParticipantInfo::JOINING;
  int protocolVersion = 0;
  /// The participant's signal connection; none while it is away and may
  /// still resume.
  std::shared_ptr<SignalConnection> connection;
  /// Runs while the participant is away: when it fires, the participant
  /// leaves for good.
  std::unique_ptr<boost::asio::steady_timer> departureTimer;
  /// Runs while a simulated speaker update has the participant speaking.
  std::unique_ptr<boost::asio::steady_timer> speakingTimer;
  // The participant's peer connections, from its join on.
  std::shared_ptr<PeerSession> peer;
  /// Its tracks, in the order they were asked for.
  std::vector<ServerTrack> tracks;
  /// The m-lines of its latest publisher offer, and every mid that has
  /// carried one of its tracks (a line whose track was unpublished is
  /// never given to another).
  std::vector<MediaLine> mediaLines;
  std::set<std::string> usedMids;
  /// Who may subscribe to its tracks, as it last said.
  std::optional<proto::SubscriptionPermission> subscriptionPermission;
  SubscriberPermissions permissions;
  /// Whether it subscribes to every track of the others ("auto_subscribe"
  /// of its join), and the tracks it asked for or against by name since.
  bool autoSubscribe = true;
  std::set<std::string> subscribeRequested;
  std::set<std::string> unsubscribeRequested;
  /// Its data packets the server did not relay for being past a limit.
  std::uint64_t droppedDataPackets = 0;
  /// The tracks of others it is subscribed to, by track sid.
  std::map<std::string, ServerSubscription> subscriptions;

  ServerTrack* findTrack(const std::string& sid);
  /// Whether it wants the track, before any permission.
  bool wantsTrack(const std::string& trackSid) const;
  /// Whether its permissions let `subscriber` receive its track.
  bool allowsSubscriber(const ServerParticipant& subscriber, const std::string& trackSid) const;

  /// The participant as others see it.
  proto::ParticipantInfo info() const;
};

}  // namespace zentrel::server
