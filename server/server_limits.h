#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zentrel::server {

/// What one connection may make the server hold or do. The defaults are the
/// server's documented limits (docs/architecture.md, `zentrel-server --help`).
struct ConnectionLimits {
  /// What one connection's send queue may hold: the queued messages, plus
  /// 64 bytes each so that a flood of tiny ones counts. A connection that
  /// would go past it is closed.
  std::size_t sendQueueBytes = 4 * 1024 * 1024;
  /// A connection whose write does not complete in this time is closed
  /// (a client that stopped reading).
  std::chrono::milliseconds writeTimeout{10'000};
};

/// What the server's connections have met of their limits, since it
/// started.
struct ConnectionStats {
  /// Connections closed because their send queue would have gone past its
  /// limit or a write timed out.
  std::uint64_t slowConnectionsClosed = 0;
  /// The most any one connection's send queue has held (as counted against
  /// its limit).
  std::size_t sendQueueHighWaterBytes = 0;
};

/// What a queued message costs against `ConnectionLimits::sendQueueBytes`
/// beyond its size.
inline constexpr std::size_t kSendQueueOverheadBytes = 64;

}  // namespace zentrel::server
