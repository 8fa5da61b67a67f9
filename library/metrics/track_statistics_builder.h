#pragma once

#include "engine/stats_report.h"

#include <zentrel/track_statistics.h>

#include <optional>
#include <variant>

namespace zentrel {

/// Any record one engine statistic can become.
using StatisticsRecord =
    std::variant<CodecStatistics, AudioSourceStatistics, VideoSourceStatistics, InboundRtpStreamStatistics,
                 OutboundRtpStreamStatistics, RemoteInboundRtpStreamStatistics, RemoteOutboundRtpStreamStatistics,
                 AudioPlayoutStatistics, PeerConnectionStatistics, DataChannelStatistics, TransportStatistics,
                 LocalIceCandidateStatistics, RemoteIceCandidateStatistics, IceCandidatePairStatistics,
                 CertificateStatistics>;

/// The record of one engine statistic; none for a type that has no record
/// (or a media source of neither kind). Never fails: a member whose value
/// is missing or of the wrong kind stays absent. Bit rates stay 0.
std::optional<StatisticsRecord> parseStatistics(const rtc::Statistics& statistics);

/// The records of one report, with the bit rates of its stream records
/// worked out from the same streams (by id) in `previous`.
TrackStatistics makeTrackStatistics(const rtc::StatsReport& report, const TrackStatistics* previous);

/// Bits per second between two records of one stream; 0 when either lacks
/// its byte counter, time has not moved forward (inbound) or at all
/// (outbound), the counter went down, or the rate does not fit 64 bits.
std::uint64_t inboundBps(const InboundRtpStreamStatistics& now, const InboundRtpStreamStatistics& previous);
std::uint64_t outboundBps(const OutboundRtpStreamStatistics& now, const OutboundRtpStreamStatistics& previous);

}  // namespace zentrel
