#pragma once

#include <zentrel/statistics.h>

#include <optional>
#include <vector>

namespace zentrel {

/// The statistics records of one track, from one engine report: the lists
/// keep the report's order. Audio-source, media-playout, peer-connection
/// and data-channel records are not kept.
///
/// A value: the bit rates of its stream records were worked out from the
/// previous `TrackStatistics` when it was made, so it holds no link to
/// that one and keeps its rates whoever still holds the previous one.
struct TrackStatistics {
  std::vector<CodecStatistics> codec;
  std::optional<TransportStatistics> transportStats;
  std::vector<VideoSourceStatistics> videoSource;
  std::vector<CertificateStatistics> certificate;
  std::vector<IceCandidatePairStatistics> iceCandidatePair;
  std::optional<LocalIceCandidateStatistics> localIceCandidate;
  std::optional<RemoteIceCandidateStatistics> remoteIceCandidate;
  std::vector<InboundRtpStreamStatistics> inboundRtpStream;
  std::vector<OutboundRtpStreamStatistics> outboundRtpStream;
  std::vector<RemoteInboundRtpStreamStatistics> remoteInboundRtpStream;
  std::vector<RemoteOutboundRtpStreamStatistics> remoteOutboundRtpStream;

  bool operator==(const TrackStatistics&) const = default;
};

}  // namespace zentrel
