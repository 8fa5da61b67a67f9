#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// A STUN or TURN server for the peer connections.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

/// Which ICE candidates the peer connections may use (the engine's values).
enum class IceTransportPolicy : int { none = 0, relay = 1, noHost = 2, all = 3 };

/// How a room connects. Compared field by field.
struct ConnectOptions {
  ConnectOptions() = default;
  /// Keeps `reconnectMaxDelay` no shorter than `reconnectAttemptDelay`.
  ConnectOptions(bool autoSubscribe, int reconnectAttempts, double reconnectAttemptDelay, double reconnectMaxDelay,
                 double socketConnectTimeoutInterval, double primaryTransportConnectTimeout,
                 double publisherTransportConnectTimeout, std::vector<IceServer> iceServers,
                 IceTransportPolicy iceTransportPolicy, bool enableMicrophone, int protocolVersion)
      : autoSubscribe(autoSubscribe),
        reconnectAttempts(reconnectAttempts),
        reconnectAttemptDelay(reconnectAttemptDelay),
        reconnectMaxDelay(reconnectMaxDelay > reconnectAttemptDelay ? reconnectMaxDelay : reconnectAttemptDelay),
        socketConnectTimeoutInterval(socketConnectTimeoutInterval),
        primaryTransportConnectTimeout(primaryTransportConnectTimeout),
        publisherTransportConnectTimeout(publisherTransportConnectTimeout),
        iceServers(std::move(iceServers)),
        iceTransportPolicy(iceTransportPolicy),
        enableMicrophone(enableMicrophone),
        protocolVersion(protocolVersion) {}

  bool autoSubscribe = true;
  int reconnectAttempts = 10;
  /// Seconds.
  double reconnectAttemptDelay = 0.3;
  double reconnectMaxDelay = 7.0;
  double socketConnectTimeoutInterval = 10.0;
  double primaryTransportConnectTimeout = 10.0;
  double publisherTransportConnectTimeout = 10.0;
  /// Replace the server's ICE servers when not empty.
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
  bool enableMicrophone = false;
  int protocolVersion = 12;

  bool operator==(const ConnectOptions&) const = default;
};

}  // namespace zentrel
