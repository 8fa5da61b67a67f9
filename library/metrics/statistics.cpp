/*
 * Converts the statistics enums to their report texts and formats bit rates for display. The
 * record types are spelled out in a switch, and statisticsTypeFromString reads them back by
 * searching through that same switch, so the two directions cannot disagree. The other enums use
 * their numeric value as an index into a table of texts. Both formattedBps methods pass their
 * stored rate to formatBps.
 */
#include <zentrel/statistics.h>

#include <array>
#include <charconv>
#include <cmath>

namespace zentrel {

std::string_view toString(StatisticsType type) {
  switch (type) {
    case StatisticsType::codec: return "codec";
    case StatisticsType::inboundRtp: return "inbound-rtp";
    case StatisticsType::outboundRtp: return "outbound-rtp";
    case StatisticsType::remoteInboundRtp: return "remote-inbound-rtp";
    case StatisticsType::remoteOutboundRtp: return "remote-outbound-rtp";
    case StatisticsType::mediaSource: return "media-source";
    case StatisticsType::mediaPlayout: return "media-playout";
    case StatisticsType::peerConnection: return "peer-connection";
    case StatisticsType::dataChannel: return "data-channel";
    case StatisticsType::transport: return "transport";
    case StatisticsType::candidatePair: return "candidate-pair";
    case StatisticsType::localCandidate: return "local-candidate";
    case StatisticsType::remoteCandidate: return "remote-candidate";
    case StatisticsType::certificate: return "certificate";
  }
  // Reached only by a number that matches no enumerator.
  return "";
}

// Tries every value from 0 up to certificate, so the enumerators must stay contiguous and
// certificate must stay last; a type added after it would never be found. The match is exact,
// including letter case.
std::optional<StatisticsType> statisticsTypeFromString(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(StatisticsType::certificate); ++i) {
    const auto type = static_cast<StatisticsType>(i);
    if (toString(type) == text) return type;
  }
  return std::nullopt;
}

// In this and the following table lookups, the texts must stand in the order of the enumerators,
// which count from 0. The index is not checked, so a new enumerator needs its text in the table as
// well.
std::string_view toString(QualityLimitationReason value) {
  static constexpr std::array<std::string_view, 4> texts{"none", "cpu", "bandwidth", "other"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(DtlsRole value) {
  static constexpr std::array<std::string_view, 3> texts{"client", "server", "unknown"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceCandidatePairState value) {
  static constexpr std::array<std::string_view, 5> texts{"frozen", "waiting", "in-progress", "failed", "succeeded"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(DataChannelState value) {
  static constexpr std::array<std::string_view, 4> texts{"connecting", "open", "closing", "closed"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceRole value) {
  static constexpr std::array<std::string_view, 3> texts{"unknown", "controlling", "controlled"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(DtlsTransportState value) {
  static constexpr std::array<std::string_view, 5> texts{"new", "connecting", "connected", "closed", "failed"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceTransportState value) {
  static constexpr std::array<std::string_view, 7> texts{"new",          "checking", "connected", "completed",
                                                         "disconnected", "failed",   "closed"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceCandidateType value) {
  static constexpr std::array<std::string_view, 4> texts{"host", "srflx", "prflx", "relay"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceServerTransportProtocol value) {
  static constexpr std::array<std::string_view, 3> texts{"udp", "tcp", "tls"};
  return texts[static_cast<std::size_t>(value)];
}

std::string_view toString(IceTcpCandidateType value) {
  static constexpr std::array<std::string_view, 3> texts{"active", "passive", "so"};
  return texts[static_cast<std::size_t>(value)];
}

std::string formatBps(std::uint64_t bps) {
  static constexpr std::array<const char*, 7> prefixes{"", "K", "M", "G", "T", "P", "E"};
  double x = static_cast<double>(bps);
  std::size_t divisions = 0;
  // Scaling starts at 1001, so 1000 stays "1000.0bps" while 1001 becomes 1.001 and prints as
  // "1.0Kbps". The loop likewise stops at exactly 1000: 1,000,000 gives "1000.0Kbps" and 1,500,000
  // gives "1.5Mbps". The largest 64-bit value needs six divisions, which lands on the last prefix.
  if (bps >= 1001) {
    do {
      x /= 1000;
      ++divisions;
    } while (x > 1000 && divisions < prefixes.size() - 1);
  }
  // Two decimals, halves away from zero (std::round), then the shortest
  // text that reads back as that number, always with a decimal point.
  const double rounded = std::round(x * 100) / 100;
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, rounded);
  std::string number = error == std::errc() ? std::string(text, end) : std::string("0");
  // The shortest text of a whole number has no decimal point, so 2 becomes "2.0" here.
  if (number.find_first_of(".e") == std::string::npos) number += ".0";
  return number + prefixes[divisions] + "bps";
}

std::string InboundRtpStreamStatistics::formattedBps() const { return formatBps(bps); }

std::string OutboundRtpStreamStatistics::formattedBps() const { return formatBps(bps); }

}  // namespace zentrel
