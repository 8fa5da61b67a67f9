#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/server_participant.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// A room and its participants, in joining order.
class ServerRoom {
 public:
  ServerRoom(std::string sid, std::string name, std::int64_t creationTimeMs);

  const std::string& sid() const { return sid_; }
  const std::string& name() const { return name_; }

  /// The room as described to participants.
  proto::Room info() const;

  void add(std::shared_ptr<ServerParticipant> participant);
  std::shared_ptr<ServerParticipant> remove(const std::string& sid);
  std::shared_ptr<ServerParticipant> findBySid(const std::string& sid) const;
  std::shared_ptr<ServerParticipant> findByIdentity(const std::string& identity) const;
  const std::vector<std::shared_ptr<ServerParticipant>>& participants() const { return participants_; }
  bool empty() const { return participants_.empty(); }

  /// Sends `response` to every participant with a connection, except `except`.
  void broadcast(const proto::SignalResponse& response, const ServerParticipant* except = nullptr) const;

 private:
  std::string sid_;
  std::string name_;
  std::int64_t creationTimeMs_;
  std::vector<std::shared_ptr<ServerParticipant>> participants_;
};

}  // namespace zentrel::server
