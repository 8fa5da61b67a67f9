#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/server_limits.h"

namespace zentrel::server {

/// How a server runs.
struct ServerOptions {
  /// The listening address; loopback unless another one is asked for.
  std::string bindAddress = "127.0.0.1";
  /// 0 picks a free port.
  std::uint16_t port = 0;
  /// Tokens must be issued under this key and signed with this secret.
  std::string apiKey;
  std::string apiSecret;
  /// With both, the server speaks TLS (wss, https) with this identity (PEM).
  std::optional<std::string> tlsCertificateChainPem;
  std::optional<std::string> tlsPrivateKeyPem;
  /// Keep-alive told to clients, in seconds.
  int pingInterval = 5;
  int pingTimeout = 15;
  /// Whether the subscriber connection is the primary one.
  bool subscriberPrimary = true;
  /// How long a participant whose signal connection dropped may resume its
  /// session before it leaves the room, in seconds (0: leaves at once).
  double departureTimeout = 10;
  std::string region = "local";
  /// What one connection may make the server hold or do.
  ConnectionLimits limits;
};

}  // namespace zentrel::server
