#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// One STUN or TURN server: its URLs ("stun:host:port",
/// "turn:host:port?transport=udp", "turns:..."), and the TURN credentials.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

}  // namespace zentrel::rtc
