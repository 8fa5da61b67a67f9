#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zentrel {

/// A fresh random (version 4) UUID in its canonical upper-case text form.
std::string makeUuid();

/// Seconds to whole milliseconds, truncated (0.0019 s is 1 ms).
std::chrono::milliseconds secondsToMilliseconds(double seconds);

}  // namespace zentrel
