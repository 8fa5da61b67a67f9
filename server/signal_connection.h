#pragma once

#include <string>

#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// One participant's signal WebSocket, as the room logic sees it. Used only
/// on the server's thread.
class SignalConnection {
 public:
  virtual ~SignalConnection() = default;
  /// Queues one response; responses are written in call order.
  virtual void send(const proto::SignalResponse& response) = 0;
  /// Closes with code 1000 once everything queued has been written.
  virtual void close() = 0;
  virtual std::string remoteAddress() const = 0;
};

}  // namespace zentrel::server
