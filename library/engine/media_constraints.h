#pragma once

#include <map>
#include <string>

namespace zentrel::rtc {

/// Mandatory and optional key/value constraints of offers, answers, peer
/// connections and audio sources.
struct MediaConstraints {
  std::map<std::string, std::string> mandatory;
  std::map<std::string, std::string> optional;

  bool operator==(const MediaConstraints&) const = default;
};

inline constexpr const char* kMediaConstraintsValueTrue = "true";
inline constexpr const char* kMediaConstraintsValueFalse = "false";
/// Asks an offer for new ICE credentials.
inline constexpr const char* kMediaConstraintsIceRestart = "IceRestart";
inline constexpr const char* kMediaConstraintsDtlsSrtpKeyAgreement = "DtlsSrtpKeyAgreement";

}  // namespace zentrel::rtc
