#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// A scalable-coding (SVC) layer structure. Raw values 1-3; no other raw
/// value is a mode.
enum class ScalabilityMode : int {
  L3T3 = 1,
  L3T3_KEY = 2,
  L3T3_KEY_SHIFT = 3,
};

/// The mode's text as the engine and the server spell it: "L3T3", "L3T3_KEY",
/// "L3T3_KEY_SHIFT".
std::string_view rawStringValue(ScalabilityMode mode);
/// "ScalabilityMode(" text ")".
std::string toString(ScalabilityMode mode);
/// The mode with exactly this text, or none (also for no text).
std::optional<ScalabilityMode> scalabilityModeFromString(std::optional<std::string_view> text);
/// The mode with this raw value, or none.
std::optional<ScalabilityMode> scalabilityModeFromRawValue(int rawValue);

/// Spatial and temporal layer counts: 3 and 3 for every mode.
inline constexpr int spatial(ScalabilityMode) { return 3; }
inline constexpr int temporal(ScalabilityMode) { return 3; }

}  // namespace zentrel
