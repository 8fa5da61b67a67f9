#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "server/access_token.h"
#include "server/signal_connection.h"
#include "zentrel_models.pb.h"

namespace zentrel::server {

class PeerSession;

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

  /// The participant as others see it.
  proto::ParticipantInfo info() const;
};

}  // namespace zentrel::server
