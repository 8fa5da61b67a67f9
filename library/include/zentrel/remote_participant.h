#pragma once

#include <zentrel/participant.h>

namespace zentrel {

/// Another client in the room, as the server reports it.
class RemoteParticipant final : public Participant {
 public:
  explicit RemoteParticipant(std::shared_ptr<Impl> impl) : Participant(std::move(impl)) {}

 protected:
  std::string_view typeName() const override { return "RemoteParticipant"; }
};

}  // namespace zentrel
