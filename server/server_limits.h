#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zentrel::server {

/// The longest access token read; a longer one is refused (HTTP 401).
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;

/// What one connection may make the server hold or do. The defaults are the
/// server's documented limits (docs/architecture.md, `zentrel-server --help`).
struct ConnectionLimits {
  /// The largest signal message, in either direction. The client library
  /// reads at most 4 MiB, and takes a join response of at most 1.25 MiB
  /// (it is handled ahead of everything else), so the server stays under
  /// both: it never sends what a client must refuse. A larger request is
  /// read and dropped without being held, and answered `LIMIT_EXCEEDED`
  /// when it carries a request id; a larger response is split when it lists
  /// participants, and otherwise not sent. Tests raise it to play a server
  /// that sends more than clients read.
  std::size_t maxMessageBytes = 1024 * 1024;
  /// A request this large is not even read to its end: the connection is
  /// closed (WebSocket close code 1009).
  std::size_t maxSkippedMessageBytes = 64 * 1024 * 1024;
  /// What one connection's send queue may hold: the queued messages, plus
  /// 64 bytes each so that a flood of tiny ones counts. A connection that
  /// would go past it is closed.
  std::size_t sendQueueBytes = 4 * 1024 * 1024;
  /// A connection whose write does not complete in this time is closed
  /// (a client that stopped reading).
  std::chrono::milliseconds writeTimeout{10'000};
  /// The HTTP request's header: its request line (which carries the access
  /// token) and its fields. A larger one gets HTTP 431 with the reason. Twice
  /// the longest token, so that a token too long is read and refused for
  /// what it is (HTTP 401).
  std::size_t requestHeaderBytes = 32 * 1024;
};

/// What the server's connections have met of their limits, since it
/// started.
struct ConnectionStats {
  /// Connections closed because their send queue would have gone past its
  /// limit or a write timed out.
  std::uint64_t slowConnectionsClosed = 0;
  /// Requests over the message limit: dropped unread, or past the skipping
  /// limit, ending their connection.
  std::uint64_t oversizedRequests = 0;
  /// Responses split to stay within the message limit.
  std::uint64_t splitResponses = 0;
  /// Responses, or participant records in them, not sent because even alone
  /// they are over the message limit.
  std::uint64_t unsentResponses = 0;
  /// The most any one connection's send queue has held (as counted against
  /// its limit).
  std::size_t sendQueueHighWaterBytes = 0;
};

/// What a queued message costs against `ConnectionLimits::sendQueueBytes`
/// beyond its size.
inline constexpr std::size_t kSendQueueOverheadBytes = 64;

}  // namespace zentrel::server
