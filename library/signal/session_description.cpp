/*
 * Maps description types to the words used on the wire and back, with rollback as the one type
 * that has no word and so cannot make the round trip.
 */
#include "signal/session_description.h"

namespace zentrel {

std::optional<std::string_view> SessionDescription::wireName(Type type) {
  switch (type) {
    case Type::offer:
      return "offer";
    case Type::prAnswer:
      return "pranswer";
    case Type::answer:
      return "answer";
    case Type::rollback:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view toString(SessionDescription::Type type) {
  return SessionDescription::wireName(type).value_or("rollback");
}

std::optional<SessionDescription::Type> SessionDescription::typeFromWireName(std::string_view name) {
  // The match is exact and case-sensitive, so "Offer" gives none.
  if (name == "offer") return Type::offer;
  if (name == "pranswer") return Type::prAnswer;
  if (name == "answer") return Type::answer;
  return std::nullopt;
}

}  // namespace zentrel
