#pragma once

#include <string>
#include <string_view>

namespace zentrel::rtc {

enum class SdpType { offer = 0, prAnswer = 1, answer = 2, rollback = 3 };

/// "offer", "pranswer", "answer", "rollback": the type's wire name.
std::string_view toString(SdpType type);

/// A session description: its type and SDP text.
struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace zentrel::rtc
