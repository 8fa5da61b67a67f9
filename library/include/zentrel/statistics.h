/*
 * Plain data records for the statistics of a peer connection, from RTP streams down to ICE
 * candidates and certificates. Each record extends `Statistics`, and intermediate structs hold
 * what related records share, so a received stream is layered as base, RTP stream, received
 * stream, inbound stream. Records point to one another by text, not by pointer: `codecId`,
 * `transportId`, `remoteId` and similar members hold the `id` of another record, and a reader has
 * to look it up and allow for its absence. Enumerations convert to text through the `toString`
 * overloads. The RTP stream records that describe this side's own traffic also carry a bit rate,
 * which `formattedBps` turns into display text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

// Typed statistics records. Type names, member names and the texts of the
// enumerations are the W3C "Identifiers for WebRTC's Statistics API" ones.
// Every member but `id`, `type` and `timestamp` is optional: a member the
// engine does not report stays absent, it never reads 0.

enum class StatisticsType {
  // No enumerator has an explicit value, so `codec` is 0 and the rest follow in declaration order.
  // The numbers change if an entry is inserted, whereas the texts of `toString` do not depend on
  // the order.
  codec,
  inboundRtp,
  outboundRtp,
  remoteInboundRtp,
  remoteOutboundRtp,
  mediaSource,
  mediaPlayout,
  peerConnection,
  dataChannel,
  transport,
  candidatePair,
  localCandidate,
  remoteCandidate,
  certificate,
};
/// "codec", "inbound-rtp", "outbound-rtp", ... "certificate".
std::string_view toString(StatisticsType type);
// The result is optional because a text may name a kind of record that has no enumerator here, so
// callers must handle the empty case.
std::optional<StatisticsType> statisticsTypeFromString(std::string_view text);

enum class QualityLimitationReason { none, cpu, bandwidth, other };
enum class DtlsRole { client, server, unknown };
enum class IceCandidatePairState { frozen, waiting, inProgress, failed, succeeded };
enum class DataChannelState { connecting, open, closing, closed };
enum class IceRole { unknown, controlling, controlled };
// `new` is a C++ keyword, hence `newState` here and in `IceTransportState`; the text form is still
// "new".
enum class DtlsTransportState { newState, connecting, connected, closed, failed };
enum class IceTransportState { newState, checking, connected, completed, disconnected, failed, closed };
enum class IceCandidateType { host, srflx, prflx, relay };
enum class IceServerTransportProtocol { udp, tcp, tls };
enum class IceTcpCandidateType { active, passive, so };

/// The standard's texts: "none", "in-progress", "new", "srflx", ...
std::string_view toString(QualityLimitationReason value);
// The enumerations are scoped, so the argument's type alone picks the overload. Texts are not
// unique across them: "closed" and "failed", for instance, belong to several state types, so a
// text means something only together with its enumeration.
std::string_view toString(DtlsRole value);
std::string_view toString(IceCandidatePairState value);
std::string_view toString(DataChannelState value);
std::string_view toString(IceRole value);
std::string_view toString(DtlsTransportState value);
std::string_view toString(IceTransportState value);
std::string_view toString(IceCandidateType value);
std::string_view toString(IceServerTransportProtocol value);
std::string_view toString(IceTcpCandidateType value);

/// The base of every record.
struct Statistics {
  std::string id;
  // There are no virtual functions, so this tag is what tells the kind of a record seen as plain
  // `Statistics`. It starts as `codec` in every derived record too, so whoever fills in another
  // kind must set it.
  StatisticsType type = StatisticsType::codec;
  double timestamp = 0;  // microseconds since the Unix epoch

  // A defaulted comparison covers the base part and then each member in order. Each derived record
  // declares its own, because the inherited one would ignore the members it adds. An absent member
  // equals another absent one but not a reported 0, and `timestamp` counts, so two readings of an
  // unchanged object taken at different times differ. Comparing through `Statistics` references
  // looks at these three members only.
  bool operator==(const Statistics&) const = default;
};

struct CodecStatistics : Statistics {
  std::optional<std::uint32_t> payloadType;
  std::optional<std::string> transportId;
  std::optional<std::string> mimeType;
  std::optional<std::uint32_t> clockRate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> sdpFmtpLine;

  bool operator==(const CodecStatistics&) const = default;
};

struct MediaSourceStatistics : Statistics {
  std::optional<std::string> trackIdentifier;
  std::optional<std::string> kind;

  bool operator==(const MediaSourceStatistics&) const = default;
};

struct AudioSourceStatistics : MediaSourceStatistics {
  std::optional<double> audioLevel;
  // A running sum of squared level times duration, in step with `totalSamplesDuration`. The RMS
  // level over an interval is the square root of the energy gained divided by the duration gained:
  // 0.5 over 2 seconds gives sqrt(0.25) = 0.5.
  std::optional<double> totalAudioEnergy;
  std::optional<double> totalSamplesDuration;
  std::optional<double> echoReturnLoss;
  std::optional<double> echoReturnLossEnhancement;
  std::optional<double> droppedSamplesDuration;
  std::optional<std::uint32_t> droppedSamplesEvents;
  // Summed over samples, in seconds, so it means little alone. Divide by `totalSamplesCaptured`
  // for the average: 480 over 48000 samples is 0.01 seconds.
  std::optional<double> totalCaptureDelay;
  std::optional<std::uint64_t> totalSamplesCaptured;

  bool operator==(const AudioSourceStatistics&) const = default;
};

struct VideoSourceStatistics : MediaSourceStatistics {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> frames;
  std::optional<double> framesPerSecond;

  bool operator==(const VideoSourceStatistics&) const = default;
};

struct RtpStreamStatistics : Statistics {
  std::optional<std::uint32_t> ssrc;
  std::optional<std::string> kind;
  std::optional<std::string> transportId;
  std::optional<std::string> codecId;

  bool operator==(const RtpStreamStatistics&) const = default;
};

struct ReceivedRtpStreamStatistics : RtpStreamStatistics {
  std::optional<std::uint64_t> packetsReceived;
  // Signed, unlike the other packet counts: RTP derives loss as packets expected minus packets
  // received, and duplicates count as received, so the figure can fall below zero.
  std::optional<std::int64_t> packetsLost;
  std::optional<double> jitter;

  bool operator==(const ReceivedRtpStreamStatistics&) const = default;
};

struct SentRtpStreamStatistics : RtpStreamStatistics {
  std::optional<std::uint64_t> packetsSent;
  std::optional<std::uint64_t> bytesSent;

  bool operator==(const SentRtpStreamStatistics&) const = default;
};

struct InboundRtpStreamStatistics : ReceivedRtpStreamStatistics {
  std::optional<std::string> trackIdentifier;
  std::optional<std::string> mid;
  std::optional<std::string> remoteId;
  // The video members, such as this one and the frame sizes, stay absent on an audio stream, and
  // the sample and concealment members stay absent on a video stream. `kind` in the RTP base tells
  // which set to expect.
  std::optional<std::uint32_t> framesDecoded;
  std::optional<std::uint32_t> keyFramesDecoded;
  std::optional<std::uint32_t> framesRendered;
  std::optional<std::uint32_t> framesDropped;
  std::optional<std::uint32_t> frameWidth;
  std::optional<std::uint32_t> frameHeight;
  std::optional<double> framesPerSecond;
  // A sum over decoded frames; divide by `framesDecoded` for the average. The scale of the
  // quantiser differs between codecs, so averages compare only within one codec.
  std::optional<std::uint64_t> qpSum;
  std::optional<double> totalDecodeTime;
  std::optional<double> totalInterFrameDelay;
  // Kept beside the plain sum so that the variance can be found without the single delays:
  // (squares - sum * sum / n) / n. Delays of 0.02 and 0.04 give a sum of 0.06 and squares of
  // 0.002, so the variance is (0.002 - 0.0018) / 2 = 0.0001, a deviation of 0.01 seconds.
  std::optional<double> totalSquaredInterFrameDelay;
  std::optional<std::uint32_t> pauseCount;
  std::optional<double> totalPausesDuration;
  std::optional<std::uint32_t> freezeCount;
  std::optional<double> totalFreezesDuration;
  std::optional<double> lastPacketReceivedTimestamp;
  std::optional<std::uint64_t> headerBytesReceived;
  std::optional<std::uint64_t> packetsDiscarded;
  std::optional<std::uint64_t> fecPacketsReceived;
  std::optional<std::uint64_t> fecPacketsDiscarded;
  // Payload bytes only; headers are counted in `headerBytesReceived`, so `bps` reads lower than
  // the traffic on the wire. Growth from 100000 to 287500 within one second is 187500 * 8 =
  // 1500000 bits per second.
  std::optional<std::uint64_t> bytesReceived;
  std::optional<std::uint32_t> nackCount;
  std::optional<std::uint32_t> firCount;
  std::optional<std::uint32_t> pliCount;
  std::optional<double> totalProcessingDelay;
  std::optional<double> estimatedPlayoutTimestamp;
  // Accumulated over everything that left the buffer. The average is this divided by
  // `jitterBufferEmittedCount`, and the target and minimum delays use the same divisor: 960 over
  // 48000 samples is 0.02 seconds.
  std::optional<double> jitterBufferDelay;
  std::optional<double> jitterBufferTargetDelay;
  std::optional<std::uint64_t> jitterBufferEmittedCount;
  std::optional<double> jitterBufferMinimumDelay;
  std::optional<std::uint64_t> totalSamplesReceived;
  // Already included in `totalSamplesReceived`, so the concealed share is a plain quotient of the
  // two. `silentConcealedSamples` is in turn a part of this count and must not be added to it.
  std::optional<std::uint64_t> concealedSamples;
  std::optional<std::uint64_t> silentConcealedSamples;
  std::optional<std::uint64_t> concealmentEvents;
  std::optional<std::uint64_t> insertedSamplesForDeceleration;
  std::optional<std::uint64_t> removedSamplesForAcceleration;
  std::optional<double> audioLevel;
  std::optional<double> totalAudioEnergy;
  std::optional<double> totalSamplesDuration;
  std::optional<std::uint32_t> framesReceived;
  std::optional<std::string> decoderImplementation;
  std::optional<std::string> playoutId;
  std::optional<bool> powerEfficientDecoder;
  std::optional<std::uint32_t> framesAssembledFromMultiplePackets;
  std::optional<double> totalAssemblyTime;
  std::optional<std::uint64_t> retransmittedPacketsReceived;
  std::optional<std::uint64_t> retransmittedBytesReceived;

  /// Bits per second since the record of the same stream in the previous
  /// `TrackStatistics`, worked out when this record was made (0 without
  /// one, or without `bytesReceived` on either side).
  std::uint64_t bps = 0;
  /// `bps` with a unit prefix: "1.5Mbps", "1000.0Kbps", "0.0bps".
  std::string formattedBps() const;

  // `bps` takes part, so records with identical counters are unequal if their rates were worked
  // out against different predecessors.
  bool operator==(const InboundRtpStreamStatistics&) const = default;
};

struct RemoteInboundRtpStreamStatistics : ReceivedRtpStreamStatistics {
  // The `id` of the outbound record whose packets the remote end is reporting on; that record
  // points back through its `remoteId`.
  std::optional<std::string> localId;
  std::optional<double> roundTripTime;
  std::optional<double> totalRoundTripTime;
  std::optional<double> fractionLost;
  // The divisor that turns `totalRoundTripTime` into an average. Without a measurement yet there
  // is nothing to divide by, so check for absent and for 0.
  std::optional<std::uint64_t> roundTripTimeMeasurements;

  bool operator==(const RemoteInboundRtpStreamStatistics&) const = default;
};

/// Seconds spent in each quality limitation.
struct QualityLimitationDurations {
  // The members mirror the enumerators of `QualityLimitationReason` one for one, so a new reason
  // needs a member here as well. The times accumulate: 50 in `none` and 10 in `cpu` mean that the
  // processor held quality back for a sixth of the time.
  std::optional<double> none;
  std::optional<double> cpu;
  std::optional<double> bandwidth;
  std::optional<double> other;

  bool operator==(const QualityLimitationDurations&) const = default;
};

struct OutboundRtpStreamStatistics : SentRtpStreamStatistics {
  std::optional<std::string> mid;
  std::optional<std::string> mediaSourceId;
  std::optional<std::string> remoteId;
  // With simulcast each encoding has an outbound record of its own, and this tells them apart;
  // totals for the track need a sum over the records.
  std::optional<std::string> rid;
  std::optional<std::uint64_t> headerBytesSent;
  std::optional<std::uint64_t> retransmittedPacketsSent;
  std::optional<std::uint64_t> retransmittedBytesSent;
  std::optional<double> targetBitrate;
  std::optional<std::uint64_t> totalEncodedBytesTarget;
  std::optional<std::uint32_t> frameWidth;
  std::optional<std::uint32_t> frameHeight;
  std::optional<double> framesPerSecond;
  std::optional<std::uint32_t> framesSent;
  std::optional<std::uint32_t> hugeFramesSent;
  std::optional<std::uint32_t> framesEncoded;
  std::optional<std::uint32_t> keyFramesEncoded;
  std::optional<std::uint64_t> qpSum;
  std::optional<double> totalEncodeTime;
  // Summed over packets, in seconds; divide by `packetsSent` for the average wait before sending.
  std::optional<double> totalPacketSendDelay;
  std::optional<QualityLimitationReason> qualityLimitationReason;
  std::optional<QualityLimitationDurations> qualityLimitationDurations;
  std::optional<std::uint32_t> qualityLimitationResolutionChanges;
  std::optional<std::uint32_t> nackCount;
  std::optional<std::uint32_t> firCount;
  std::optional<std::uint32_t> pliCount;
  std::optional<std::string> encoderImplementation;
  std::optional<bool> powerEfficientEncoder;
  std::optional<bool> active;
  // Kept as text rather than as `ScalabilityMode`, which knows only three modes, so a value such
  // as "L1T3" can still be held.
  std::optional<std::string> scalabilityMode;

  /// Bits per second since the record of the same stream in the previous
  /// `TrackStatistics`, worked out when this record was made (0 without
  /// one, or without `bytesSent` on either side).
  std::uint64_t bps = 0;
  /// `bps` with a unit prefix: "1.5Mbps", "1000.0Kbps", "0.0bps".
  std::string formattedBps() const;

  bool operator==(const OutboundRtpStreamStatistics&) const = default;
};

struct RemoteOutboundRtpStreamStatistics : SentRtpStreamStatistics {
  std::optional<std::string> localId;
  // Read from the remote end's clock, while `timestamp` is local time. The difference of the two
  // includes the clock offset and is not a transit time.
  std::optional<double> remoteTimestamp;
  std::optional<std::uint64_t> reportsSent;
  std::optional<double> roundTripTime;
  std::optional<double> totalRoundTripTime;
  std::optional<std::uint64_t> roundTripTimeMeasurements;

  bool operator==(const RemoteOutboundRtpStreamStatistics&) const = default;
};

struct AudioPlayoutStatistics : Statistics {
  std::optional<std::string> kind;
  // A part of `totalSamplesDuration`, not an addition to it: 0.5 of 10 seconds means that 5
  // percent of the playout was filled in.
  std::optional<double> synthesizedSamplesDuration;
  std::optional<std::uint32_t> synthesizedSamplesEvents;
  std::optional<double> totalSamplesDuration;
  std::optional<double> totalPlayoutDelay;
  std::optional<std::uint64_t> totalSamplesCount;

  bool operator==(const AudioPlayoutStatistics&) const = default;
};

struct PeerConnectionStatistics : Statistics {
  std::optional<std::uint32_t> dataChannelsOpened;
  // Counts channels that had been open, so opened minus closed is the number open now: 5 and 2
  // leave 3.
  std::optional<std::uint32_t> dataChannelsClosed;

  bool operator==(const PeerConnectionStatistics&) const = default;
};

struct DataChannelStatistics : Statistics {
  std::optional<std::string> label;
  std::optional<std::string> protocol;
  // The channel's number within the connection, which fits 16 bits; it is unrelated to the
  // record's own `id`.
  std::optional<std::uint16_t> dataChannelIdentifier;
  std::optional<DataChannelState> state;
  std::optional<std::uint32_t> messagesSent;
  std::optional<std::uint64_t> bytesSent;
  std::optional<std::uint32_t> messagesReceived;
  std::optional<std::uint64_t> bytesReceived;

  bool operator==(const DataChannelStatistics&) const = default;
};

struct TransportStatistics : Statistics {
  std::optional<std::uint64_t> packetsSent;
  std::optional<std::uint64_t> packetsReceived;
  std::optional<std::uint64_t> bytesSent;
  std::optional<std::uint64_t> bytesReceived;
  std::optional<IceRole> iceRole;
  std::optional<std::string> iceLocalUsernameFragment;
  std::optional<DtlsTransportState> dtlsState;
  std::optional<IceTransportState> iceState;
  // Leads to the addresses in use: find the `IceCandidatePairStatistics` with this `id`, then
  // follow its `localCandidateId` and `remoteCandidateId`.
  std::optional<std::string> selectedCandidatePairId;
  std::optional<std::string> localCertificateId;
  std::optional<std::string> remoteCertificateId;
  std::optional<std::string> tlsVersion;
  std::optional<std::string> dtlsCipher;
  std::optional<DtlsRole> dtlsRole;
  std::optional<std::string> srtpCipher;
  std::optional<std::uint32_t> selectedCandidatePairChanges;

  bool operator==(const TransportStatistics&) const = default;
};

struct IceCandidateStatistics : Statistics {
  std::optional<std::string> transportId;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<IceCandidateType> candidateType;
  std::optional<std::uint32_t> priority;
  std::optional<std::string> url;
  // How the client reaches the relay server, which may differ from `protocol`, the transport of
  // the candidate itself. It has no meaning for a `host` candidate.
  std::optional<IceServerTransportProtocol> relayProtocol;
  std::optional<std::string> foundation;
  std::optional<std::string> relatedAddress;
  std::optional<std::uint16_t> relatedPort;
  std::optional<std::string> usernameFragment;
  std::optional<IceTcpCandidateType> tcpType;

  bool operator==(const IceCandidateStatistics&) const = default;
};

struct LocalIceCandidateStatistics : IceCandidateStatistics {
  // Adds no data, but declaring the comparison here hides the inherited one. Comparing a local
  // with a remote candidate therefore does not compile, where the base operator would have
  // accepted both.
  bool operator==(const LocalIceCandidateStatistics&) const = default;
};

struct RemoteIceCandidateStatistics : IceCandidateStatistics {
  bool operator==(const RemoteIceCandidateStatistics&) const = default;
};

struct IceCandidatePairStatistics : Statistics {
  std::optional<std::string> transportId;
  std::optional<std::string> localCandidateId;
  std::optional<std::string> remoteCandidateId;
  std::optional<IceCandidatePairState> state;
  std::optional<bool> nominated;
  std::optional<std::uint64_t> packetsSent;
  std::optional<std::uint64_t> packetsReceived;
  std::optional<std::uint64_t> bytesSent;
  std::optional<std::uint64_t> bytesReceived;
  std::optional<double> lastPacketSentTimestamp;
  std::optional<double> lastPacketReceivedTimestamp;
  // Summed over connectivity checks; divide by `responsesReceived` for the average.
  // `currentRoundTripTime` is the latest measurement alone.
  std::optional<double> totalRoundTripTime;
  std::optional<double> currentRoundTripTime;
  std::optional<double> availableOutgoingBitrate;
  std::optional<double> availableIncomingBitrate;
  std::optional<std::uint64_t> requestsReceived;
  std::optional<std::uint64_t> requestsSent;
  std::optional<std::uint64_t> responsesReceived;
  std::optional<std::uint64_t> responsesSent;
  std::optional<std::uint64_t> consentRequestsSent;
  std::optional<std::uint32_t> packetsDiscardedOnSend;
  std::optional<std::uint64_t> bytesDiscardedOnSend;

  bool operator==(const IceCandidatePairStatistics&) const = default;
};

struct CertificateStatistics : Statistics {
  std::optional<std::string> fingerprint;
  std::optional<std::string> fingerprintAlgorithm;
  std::optional<std::string> base64Certificate;
  // Links to the next certificate up the chain by its `id`; absent on the last one, which ends a
  // walk along the chain.
  std::optional<std::string> issuerCertificateId;

  bool operator==(const CertificateStatistics&) const = default;
};

/// `bps` with a unit prefix (K, M, G, T, P, E) and "bps"; the number has
/// two decimals at most and always a decimal point: 1500000 gives
/// "1.5Mbps", 1000000 "1000.0Kbps".
std::string formatBps(std::uint64_t bps);

}  // namespace zentrel
