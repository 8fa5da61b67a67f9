#pragma once

#include <cstdint>

namespace zentrel {

/// A situation the server is asked to simulate, for testing an application
/// against a server.
struct SimulateScenario {
  enum class Kind {
    speakerUpdate,
    quickReconnect,
    fullReconnect,
    nodeFailure,
    migration,
    serverLeave,
    forceTCP,
    forceTLS
  };

  Kind kind = Kind::nodeFailure;
  /// For `speakerUpdate`: after how many seconds.
  std::int64_t seconds = 0;

  static SimulateScenario speakerUpdate(std::int64_t seconds) { return {Kind::speakerUpdate, seconds}; }
  static SimulateScenario of(Kind kind) { return {kind, 0}; }

  bool operator==(const SimulateScenario&) const = default;
};

}  // namespace zentrel
