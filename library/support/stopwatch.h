#pragma once

#include <string>
#include <vector>

namespace zentrel {

/// Named time marks on the monotonic clock, for log lines.
struct Stopwatch {
  struct Entry {
    std::string label;
    double time = 0;  // seconds on the monotonic clock
    bool operator==(const Entry&) const = default;
  };

  explicit Stopwatch(std::string label);
  Stopwatch(std::string label, double start) : label(std::move(label)), start(start) {}

  /// Appends a mark with the current time.
  void split(std::string label);
  /// The last mark's time minus `start`; 0 without marks.
  double total() const;
  /// "Stopwatch(label, a +0.12s, b +0.33s, total 0.46s)".
  std::string description() const;

  static double now();

  std::string label;
  double start = 0;
  std::vector<Entry> splits;

  bool operator==(const Stopwatch&) const = default;
};

}  // namespace zentrel
