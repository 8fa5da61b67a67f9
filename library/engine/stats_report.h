#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace zentrel::rtc {

using StatsValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

/// One statistics object: W3C type name ("outbound-rtp", "data-channel",
/// "peer-connection"...), id, time in microseconds since the Unix epoch, and
/// the members under their W3C names ("bytesSent", ...).
struct Statistics {
  std::string id;
  std::string type;
  double timestampUs = 0;
  std::map<std::string, StatsValue> values;
  /// Members that are maps of numbers ("qualityLimitationDurations").
  std::map<std::string, std::map<std::string, double>> records;

  bool operator==(const Statistics&) const = default;
};

/// Statistics objects by id.
struct StatsReport {
  double timestampUs = 0;
  std::map<std::string, Statistics> statistics;

  bool operator==(const StatsReport&) const = default;
};

}  // namespace zentrel::rtc
