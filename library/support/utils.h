#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace zentrel {

/// A fresh random (version 4) UUID in its canonical upper-case text form.
std::string makeUuid();

/// What an error says, for a log line: its `what()`, or "unknown error".
std::string errorText(std::exception_ptr error);

/// Seconds to whole milliseconds, truncated (0.0019 s is 1 ms).
std::chrono::milliseconds secondsToMilliseconds(double seconds);

}  // namespace zentrel
