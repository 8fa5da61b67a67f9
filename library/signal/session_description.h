#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// A session description: its type and its SDP text. The one type for it,
/// as the signal channel carries it and as the engine takes and gives it.
struct SessionDescription {
  enum class Type { offer, prAnswer, answer, rollback };

  Type type = Type::offer;
  std::string sdp;

  /// "offer", "pranswer", "answer"; none for `rollback`, which has no word
  /// on the wire and is never sent.
  static std::optional<std::string_view> wireName(Type type);
  /// The type a wire word names, or none.
  static std::optional<Type> typeFromWireName(std::string_view name);

  bool operator==(const SessionDescription&) const = default;
};

/// "offer", "pranswer", "answer", "rollback": for logs.
std::string_view toString(SessionDescription::Type type);

}  // namespace zentrel
