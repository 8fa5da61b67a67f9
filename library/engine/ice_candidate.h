#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zentrel::rtc {

/// An ICE candidate as the engine takes and gives it: the candidate line
/// ("candidate:..."), the index of its m-line and that m-line's media id.
struct IceCandidate {
  std::string sdp;
  std::int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;

  bool operator==(const IceCandidate&) const = default;
};

}  // namespace zentrel::rtc
