#pragma once

#include <zentrel/participant_ids.h>

#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// How user data is sent to the room. Compared field by field.
struct DataPublishOptions {
  /// Not sent; for the application's own use.
  std::optional<std::string> name;
  /// The participants that receive the data; everybody when empty.
  std::vector<ParticipantIdentity> destinationIdentities;
  std::optional<std::string> topic;
  /// The reliable (ordered, retransmitted) channel rather than the lossy one.
  bool reliable = false;

  bool operator==(const DataPublishOptions&) const = default;
};

}  // namespace zentrel
