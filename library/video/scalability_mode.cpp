/*
 * Converts scalability modes to and from their text and integer forms; both parsers answer nullopt
 * for input that matches no mode.
 */
#include <zentrel/scalability_mode.h>

namespace zentrel {

std::string_view rawStringValue(ScalabilityMode mode) {
  switch (mode) {
    case ScalabilityMode::L3T3: return "L3T3";
    case ScalabilityMode::L3T3_KEY: return "L3T3_KEY";
    case ScalabilityMode::L3T3_KEY_SHIFT: return "L3T3_KEY_SHIFT";
  }
  return "";
}

std::string toString(ScalabilityMode mode) {
  return "ScalabilityMode(" + std::string(rawStringValue(mode)) + ")";
}

std::optional<ScalabilityMode> scalabilityModeFromString(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  for (const auto mode : {ScalabilityMode::L3T3, ScalabilityMode::L3T3_KEY, ScalabilityMode::L3T3_KEY_SHIFT}) {
    // The match is exact and case-sensitive, so "l3t3" gives nullopt.
    if (*text == rawStringValue(mode)) return mode;
  }
  return std::nullopt;
}

std::optional<ScalabilityMode> scalabilityModeFromRawValue(int rawValue) {
  // Guards the cast below: 1 to 3 pass, 0 and 4 give nullopt.
  if (rawValue < 1 || rawValue > 3) return std::nullopt;
  return static_cast<ScalabilityMode>(rawValue);
}

}  // namespace zentrel
