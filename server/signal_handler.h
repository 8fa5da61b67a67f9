#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/signal_connection.h"

namespace zentrel::server {

/// The query items of a request, by name (the last one wins).
using QueryItems = std::map<std::string, std::string>;

/// A plain HTTP answer.
struct HttpAnswer {
  int status = 200;
  std::string body;
};

/// What the HTTP and WebSocket front end asks of the room logic. Every call
/// is made on the server's thread.
class SignalHandler {
 public:
  virtual ~SignalHandler() = default;
  /// GET .../rtc/validate.
  virtual HttpAnswer validate(const QueryItems& query) = 0;
  /// An upgrade request on .../rtc: none accepts it, an answer refuses it.
  virtual std::optional<HttpAnswer> checkUpgrade(const QueryItems& query) = 0;
  /// The WebSocket of an accepted upgrade is open.
  virtual void onOpen(const std::shared_ptr<SignalConnection>& connection, const QueryItems& query) = 0;
  virtual void onMessage(SignalConnection& connection, std::string_view data, bool isText) = 0;
  /// The WebSocket has closed (either side), or failed.
  virtual void onClose(SignalConnection& connection) = 0;
};

}  // namespace zentrel::server
