#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// One ICE candidate: the candidate line, the index of its m-line and that
/// m-line's media id. The one type for it, as the engine takes and gives it
/// and as it travels in a trickle message, whose JSON form is an object with
/// "candidate" (the line), "sdpMLineIndex" and, when present, "sdpMid".
struct IceCandidate {
  std::string sdp;
  std::int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;

  /// The JSON text. Throws `ZentrelError` `failedToConvertData` ("Failed to
  /// convert Data to String") when a text field is not valid UTF-8.
  std::string toJsonString() const;

  /// Reads the JSON text. Throws `ZentrelError` `failedToConvertData` when it
  /// is not a JSON object with a string "candidate" and an integer
  /// "sdpMLineIndex" in the 32-bit range ("sdpMid", when present and not
  /// null, must be a string).
  static IceCandidate fromJsonString(std::string_view json);

  bool operator==(const IceCandidate&) const = default;
};

}  // namespace zentrel
