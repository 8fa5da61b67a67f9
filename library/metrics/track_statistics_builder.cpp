/*
 * Turns the engine's generic statistics reports, which are maps from names to loosely typed
 * values, into typed records and gathers those of one track. makeTrackStatistics sends each entry
 * through parseStatistics, which picks the record type from the type text and lets make fill it: a
 * Reader looks up every member by name and converts the value to the member's type. The typed
 * record then goes to its list or single slot in the result. Stream records first get a bit rate,
 * worked out against the record with the same id in the previous result.
 */
#include "metrics/track_statistics_builder.h"

#include <zentrel/logging.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace zentrel {

namespace {

// Finds the enumerator by comparing the text with what toString gives for 0 to N-1, so "cpu"
// matches value 1 of QualityLimitationReason. N must equal the length of the matching toString
// table: a larger one would index past its end, a smaller one would leave the last texts
// unrecognised. Unknown texts give none.
template <class E, std::size_t N>
std::optional<E> enumFromText(std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (toString(static_cast<E>(i)) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Declared without a general definition, so an enum member can be read only if its type has a
// specialisation below.
template <class E>
std::optional<E> enumFromString(std::string_view text);
// The number in each specialisation is the count of texts in that enum's toString table and has to
// change together with it.
template <> std::optional<QualityLimitationReason> enumFromString(std::string_view t) { return enumFromText<QualityLimitationReason, 4>(t); }
template <> std::optional<DtlsRole> enumFromString(std::string_view t) { return enumFromText<DtlsRole, 3>(t); }
template <> std::optional<IceCandidatePairState> enumFromString(std::string_view t) { return enumFromText<IceCandidatePairState, 5>(t); }
template <> std::optional<DataChannelState> enumFromString(std::string_view t) { return enumFromText<DataChannelState, 4>(t); }
template <> std::optional<IceRole> enumFromString(std::string_view t) { return enumFromText<IceRole, 3>(t); }
template <> std::optional<DtlsTransportState> enumFromString(std::string_view t) { return enumFromText<DtlsTransportState, 5>(t); }
template <> std::optional<IceTransportState> enumFromString(std::string_view t) { return enumFromText<IceTransportState, 7>(t); }
template <> std::optional<IceCandidateType> enumFromString(std::string_view t) { return enumFromText<IceCandidateType, 4>(t); }
template <> std::optional<IceServerTransportProtocol> enumFromString(std::string_view t) { return enumFromText<IceServerTransportProtocol, 3>(t); }
template <> std::optional<IceTcpCandidateType> enumFromString(std::string_view t) { return enumFromText<IceTcpCandidateType, 3>(t); }

// An integer member takes any number that it can hold exactly.
template <class T>
std::optional<T> toInteger(const rtc::StatsValue& value) {
  using Limits = std::numeric_limits<T>;
  // The variant holds one alternative, so at most one of these three blocks applies. Each checks
  // the range before the cast, because a plain cast would silently change a value that does not
  // fit.
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i < 0 && !Limits::is_signed) return std::nullopt;
    if (*i < static_cast<std::int64_t>(Limits::min())) return std::nullopt;
    // Compared as unsigned because the maximum of a 64-bit unsigned T does not fit a signed
    // integer. The test for non-negative values comes first, since -1 converted to unsigned would
    // look enormous and be refused even for a signed T.
    if (*i >= 0 && static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(*u);
  }
  // A double counts only when it is a whole number: 30.0 is read as 30, while 29.97, infinity and
  // NaN give none.
  if (const auto* d = std::get_if<double>(&value)) {
    // Compared as doubles: 2^64 itself is out of range.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // The upper bound is 2 to the power of the type's value bits, which a double holds exactly.
    // For a 32-bit unsigned T, 4294967295.0 passes and 4294967296.0 does not. The maximum of a
    // 64-bit T would round up when converted to double, and a "not greater than" test against it
    // would let an out-of-range value reach the cast.
    if (*d < static_cast<double>(Limits::min()) || *d >= std::ldexp(1.0, Limits::digits)) return std::nullopt;
    return static_cast<T>(*d);
  }
  // Texts, flags and other non-numeric values are not converted to integers.
  return std::nullopt;
}

// Looks up members by name in one statistics entry. It keeps only a reference, so the entry must
// outlive it; make uses it as a temporary within a single call.
class Reader {
 public:
  explicit Reader(const rtc::Statistics& statistics) : statistics_(statistics) {}

  // Picks the conversion from the member's type at compile time. A name missing from the entry
  // leaves the member as it was, and a value of an unsuitable kind is not an error either: the
  // member simply ends up without a value.
  template <class T>
  void operator()(const char* name, std::optional<T>& out) const {
    auto found = statistics_.values.find(name);
    if (found == statistics_.values.end()) return;
    const rtc::StatsValue& value = found->second;
    if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* text = std::get_if<std::string>(&value)) out = *text;
    } else if constexpr (std::is_same_v<T, bool>) {
      // This branch has to precede the integral one, because bool is an integral type as well and
      // would otherwise be read from numbers.
      if (const auto* flag = std::get_if<bool>(&value)) out = *flag;
    } else if constexpr (std::is_same_v<T, double>) {
      // Accepts any numeric alternative, as a count may arrive as an integer even where the member
      // is a double. Integers beyond 2 to the power of 53 may lose their lowest digits.
      if (const auto* d = std::get_if<double>(&value)) out = *d;
      if (const auto* i = std::get_if<std::int64_t>(&value)) out = static_cast<double>(*i);
      if (const auto* u = std::get_if<std::uint64_t>(&value)) out = static_cast<double>(*u);
    } else if constexpr (std::is_integral_v<T>) {
      out = toInteger<T>(value);
    } else if constexpr (std::is_enum_v<T>) {
      // A text that the enum does not know leaves the member without a value, just like a missing
      // entry.
      if (const auto* text = std::get_if<std::string>(&value)) out = enumFromString<T>(*text);
    }
  }

  // Being a non-template with the exact member type, this overload is preferred over the template
  // above. It searches the nested records instead of the plain values. Once the record exists the
  // member is set, even if none of the four keys is in it.
  void operator()(const char* name, std::optional<QualityLimitationDurations>& out) const {
    auto found = statistics_.records.find(name);
    if (found == statistics_.records.end()) return;
    QualityLimitationDurations durations;
    auto take = [&](const char* key, std::optional<double>& member) {
      if (auto entry = found->second.find(key); entry != found->second.end()) member = entry->second;
    };
    take("none", durations.none);
    take("cpu", durations.cpu);
    take("bandwidth", durations.bandwidth);
    take("other", durations.other);
    out = durations;
  }

 private:
  const rtc::Statistics& statistics_;
};

// Uses the member's own name as the key: ZT_READ(mid) becomes r("mid", s.mid). Renaming a member
// therefore changes what is looked up, and the code still compiles while the value goes missing.
// The macro relies on the parameters being called r and s.
#define ZT_READ(member) r(#member, s.member)

void read(const Reader& r, CodecStatistics& s) {
  ZT_READ(payloadType); ZT_READ(transportId); ZT_READ(mimeType); ZT_READ(clockRate); ZT_READ(channels);
  ZT_READ(sdpFmtpLine);
}

void read(const Reader& r, MediaSourceStatistics& s) {
  ZT_READ(trackIdentifier); ZT_READ(kind);
}

void read(const Reader& r, AudioSourceStatistics& s) {
  // The cast selects the overload for the base part. Passing s itself would call this same
  // function again without end. The readers of other derived records below follow the same
  // pattern.
  read(r, static_cast<MediaSourceStatistics&>(s));
  ZT_READ(audioLevel); ZT_READ(totalAudioEnergy); ZT_READ(totalSamplesDuration); ZT_READ(echoReturnLoss);
  ZT_READ(echoReturnLossEnhancement); ZT_READ(droppedSamplesDuration); ZT_READ(droppedSamplesEvents);
  ZT_READ(totalCaptureDelay); ZT_READ(totalSamplesCaptured);
}

void read(const Reader& r, VideoSourceStatistics& s) {
  read(r, static_cast<MediaSourceStatistics&>(s));
  ZT_READ(width); ZT_READ(height); ZT_READ(frames); ZT_READ(framesPerSecond);
}

void read(const Reader& r, RtpStreamStatistics& s) {
  ZT_READ(ssrc); ZT_READ(kind); ZT_READ(transportId); ZT_READ(codecId);
}

void read(const Reader& r, ReceivedRtpStreamStatistics& s) {
  read(r, static_cast<RtpStreamStatistics&>(s));
  ZT_READ(packetsReceived); ZT_READ(packetsLost); ZT_READ(jitter);
}

void read(const Reader& r, SentRtpStreamStatistics& s) {
  read(r, static_cast<RtpStreamStatistics&>(s));
  ZT_READ(packetsSent); ZT_READ(bytesSent);
}

// Covers audio and video streams alike; members that the entry does not carry stay empty. The bit
// rate is not read here, since makeTrackStatistics works it out afterwards.
void read(const Reader& r, InboundRtpStreamStatistics& s) {
  read(r, static_cast<ReceivedRtpStreamStatistics&>(s));
  ZT_READ(trackIdentifier); ZT_READ(mid); ZT_READ(remoteId); ZT_READ(framesDecoded); ZT_READ(keyFramesDecoded);
  ZT_READ(framesRendered); ZT_READ(framesDropped); ZT_READ(frameWidth); ZT_READ(frameHeight);
  ZT_READ(framesPerSecond); ZT_READ(qpSum); ZT_READ(totalDecodeTime); ZT_READ(totalInterFrameDelay);
  ZT_READ(totalSquaredInterFrameDelay); ZT_READ(pauseCount); ZT_READ(totalPausesDuration); ZT_READ(freezeCount);
  ZT_READ(totalFreezesDuration); ZT_READ(lastPacketReceivedTimestamp); ZT_READ(headerBytesReceived);
  ZT_READ(packetsDiscarded); ZT_READ(fecPacketsReceived); ZT_READ(fecPacketsDiscarded); ZT_READ(bytesReceived);
  ZT_READ(nackCount); ZT_READ(firCount); ZT_READ(pliCount); ZT_READ(totalProcessingDelay);
  ZT_READ(estimatedPlayoutTimestamp); ZT_READ(jitterBufferDelay); ZT_READ(jitterBufferTargetDelay);
  ZT_READ(jitterBufferEmittedCount); ZT_READ(jitterBufferMinimumDelay); ZT_READ(totalSamplesReceived);
  ZT_READ(concealedSamples); ZT_READ(silentConcealedSamples); ZT_READ(concealmentEvents);
  ZT_READ(insertedSamplesForDeceleration); ZT_READ(removedSamplesForAcceleration); ZT_READ(audioLevel);
  ZT_READ(totalAudioEnergy); ZT_READ(totalSamplesDuration); ZT_READ(framesReceived); ZT_READ(decoderImplementation);
  ZT_READ(playoutId); ZT_READ(powerEfficientDecoder); ZT_READ(framesAssembledFromMultiplePackets);
  ZT_READ(totalAssemblyTime); ZT_READ(retransmittedPacketsReceived); ZT_READ(retransmittedBytesReceived);
}

void read(const Reader& r, RemoteInboundRtpStreamStatistics& s) {
  read(r, static_cast<ReceivedRtpStreamStatistics&>(s));
  ZT_READ(localId); ZT_READ(roundTripTime); ZT_READ(totalRoundTripTime); ZT_READ(fractionLost);
  ZT_READ(roundTripTimeMeasurements);
}

void read(const Reader& r, OutboundRtpStreamStatistics& s) {
  read(r, static_cast<SentRtpStreamStatistics&>(s));
  ZT_READ(mid); ZT_READ(mediaSourceId); ZT_READ(remoteId); ZT_READ(rid); ZT_READ(headerBytesSent);
  ZT_READ(retransmittedPacketsSent); ZT_READ(retransmittedBytesSent); ZT_READ(targetBitrate);
  ZT_READ(totalEncodedBytesTarget); ZT_READ(frameWidth); ZT_READ(frameHeight); ZT_READ(framesPerSecond);
  ZT_READ(framesSent); ZT_READ(hugeFramesSent); ZT_READ(framesEncoded); ZT_READ(keyFramesEncoded); ZT_READ(qpSum);
  ZT_READ(totalEncodeTime); ZT_READ(totalPacketSendDelay); ZT_READ(qualityLimitationReason);
  // The durations member goes to the Reader overload for nested records, while its neighbours use
  // the template.
  ZT_READ(qualityLimitationDurations); ZT_READ(qualityLimitationResolutionChanges); ZT_READ(nackCount);
  ZT_READ(firCount); ZT_READ(pliCount); ZT_READ(encoderImplementation); ZT_READ(powerEfficientEncoder);
  ZT_READ(active); ZT_READ(scalabilityMode);
}

void read(const Reader& r, RemoteOutboundRtpStreamStatistics& s) {
  read(r, static_cast<SentRtpStreamStatistics&>(s));
  ZT_READ(localId); ZT_READ(remoteTimestamp); ZT_READ(reportsSent); ZT_READ(roundTripTime);
  ZT_READ(totalRoundTripTime); ZT_READ(roundTripTimeMeasurements);
}

void read(const Reader& r, AudioPlayoutStatistics& s) {
  ZT_READ(kind); ZT_READ(synthesizedSamplesDuration); ZT_READ(synthesizedSamplesEvents);
  ZT_READ(totalSamplesDuration); ZT_READ(totalPlayoutDelay); ZT_READ(totalSamplesCount);
}

void read(const Reader& r, PeerConnectionStatistics& s) {
  ZT_READ(dataChannelsOpened); ZT_READ(dataChannelsClosed);
}

void read(const Reader& r, DataChannelStatistics& s) {
  ZT_READ(label); ZT_READ(protocol); ZT_READ(dataChannelIdentifier); ZT_READ(state); ZT_READ(messagesSent);
  ZT_READ(bytesSent); ZT_READ(messagesReceived); ZT_READ(bytesReceived);
}

void read(const Reader& r, TransportStatistics& s) {
  ZT_READ(packetsSent); ZT_READ(packetsReceived); ZT_READ(bytesSent); ZT_READ(bytesReceived); ZT_READ(iceRole);
  ZT_READ(iceLocalUsernameFragment); ZT_READ(dtlsState); ZT_READ(iceState); ZT_READ(selectedCandidatePairId);
  ZT_READ(localCertificateId); ZT_READ(remoteCertificateId); ZT_READ(tlsVersion); ZT_READ(dtlsCipher);
  ZT_READ(dtlsRole); ZT_READ(srtpCipher); ZT_READ(selectedCandidatePairChanges);
}

// Serves local and remote candidates both, which reach it through their common base as neither has
// an overload of its own.
void read(const Reader& r, IceCandidateStatistics& s) {
  ZT_READ(transportId); ZT_READ(address); ZT_READ(port); ZT_READ(protocol); ZT_READ(candidateType);
  ZT_READ(priority); ZT_READ(url); ZT_READ(relayProtocol); ZT_READ(foundation); ZT_READ(relatedAddress);
  ZT_READ(relatedPort); ZT_READ(usernameFragment); ZT_READ(tcpType);
}

void read(const Reader& r, IceCandidatePairStatistics& s) {
  ZT_READ(transportId); ZT_READ(localCandidateId); ZT_READ(remoteCandidateId); ZT_READ(state); ZT_READ(nominated);
  ZT_READ(packetsSent); ZT_READ(packetsReceived); ZT_READ(bytesSent); ZT_READ(bytesReceived);
  ZT_READ(lastPacketSentTimestamp); ZT_READ(lastPacketReceivedTimestamp); ZT_READ(totalRoundTripTime);
  ZT_READ(currentRoundTripTime); ZT_READ(availableOutgoingBitrate); ZT_READ(availableIncomingBitrate);
  ZT_READ(requestsReceived); ZT_READ(requestsSent); ZT_READ(responsesReceived); ZT_READ(responsesSent);
  ZT_READ(consentRequestsSent); ZT_READ(packetsDiscardedOnSend); ZT_READ(bytesDiscardedOnSend);
}

void read(const Reader& r, CertificateStatistics& s) {
  ZT_READ(fingerprint); ZT_READ(fingerprintAlgorithm); ZT_READ(base64Certificate); ZT_READ(issuerCertificateId);
}

#undef ZT_READ

// Fills the fields common to all records, then calls the read overload that fits Record. A record
// type that adds members needs its own overload; otherwise the one for its base is chosen and the
// additions stay empty. The time stamp is in microseconds, which the rate functions depend on.
template <class Record>
StatisticsRecord make(const rtc::Statistics& statistics, StatisticsType type) {
  Record record;
  record.id = statistics.id;
  record.type = type;
  record.timestamp = statistics.timestampUs;
  read(Reader(statistics), record);
  return record;
}

// Returns a pointer into the given list, valid only while that list is unchanged, or null for a
// stream that was not in it.
template <class Record>
const Record* sameStream(const std::vector<Record>& previous, const std::string& id) {
  for (const Record& record : previous) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// Rate of a byte counter's change over `seconds`, truncated; 0 when it
// does not fit 64 bits.
std::uint64_t rate(std::uint64_t bytes, double seconds) {
  // Eight bits per byte: 250,000 bytes over 2 seconds give 1,000,000 bits per second. Callers make
  // sure that seconds is above zero.
  const double bps = static_cast<double>(bytes) * 8 / seconds;
  // Casting a double of 2 to the power of 64 or more to the result type would be undefined. The
  // negated form also turns NaN into 0.
  if (!(bps < std::ldexp(1.0, 64))) return 0;
  return static_cast<std::uint64_t>(bps);
}

// The first record wins; later ones are logged and dropped, so the result depends on the report's
// order.
template <class Record>
void keepOne(std::optional<Record>& slot, Record record, const char* warning) {
  if (slot) {
    ZT_LOG(LogLevel::warning, warning);
    return;
  }
  slot = std::move(record);
}

}  // namespace

// Gives none for a type text that is not known, which lets the caller skip such entries instead of
// failing on the whole report.
std::optional<StatisticsRecord> parseStatistics(const rtc::Statistics& statistics) {
  const auto type = statisticsTypeFromString(statistics.type);
  if (!type) return std::nullopt;
  switch (*type) {
    case StatisticsType::codec: return make<CodecStatistics>(statistics, *type);
    case StatisticsType::inboundRtp: return make<InboundRtpStreamStatistics>(statistics, *type);
    case StatisticsType::outboundRtp: return make<OutboundRtpStreamStatistics>(statistics, *type);
    case StatisticsType::remoteInboundRtp: return make<RemoteInboundRtpStreamStatistics>(statistics, *type);
    case StatisticsType::remoteOutboundRtp: return make<RemoteOutboundRtpStreamStatistics>(statistics, *type);
    // Audio and video sources share one type text and are told apart by their "kind" value. If it
    // is missing, not a text or anything else, no record is made.
    case StatisticsType::mediaSource: {
      auto kind = statistics.values.find("kind");
      const auto* text = kind == statistics.values.end() ? nullptr : std::get_if<std::string>(&kind->second);
      if (text && *text == "audio") return make<AudioSourceStatistics>(statistics, *type);
      if (text && *text == "video") return make<VideoSourceStatistics>(statistics, *type);
      return std::nullopt;
    }
    case StatisticsType::mediaPlayout: return make<AudioPlayoutStatistics>(statistics, *type);
    case StatisticsType::peerConnection: return make<PeerConnectionStatistics>(statistics, *type);
    case StatisticsType::dataChannel: return make<DataChannelStatistics>(statistics, *type);
    case StatisticsType::transport: return make<TransportStatistics>(statistics, *type);
    case StatisticsType::candidatePair: return make<IceCandidatePairStatistics>(statistics, *type);
    case StatisticsType::localCandidate: return make<LocalIceCandidateStatistics>(statistics, *type);
    case StatisticsType::remoteCandidate: return make<RemoteIceCandidateStatistics>(statistics, *type);
    case StatisticsType::certificate: return make<CertificateStatistics>(statistics, *type);
  }
  return std::nullopt;
}

// Example: the counter goes from 100,000 to 350,000 while the time stamp advances by 2,000,000
// microseconds, so 250,000 bytes in 2 seconds give 1,000,000. The result is 0 when either counter
// is absent or when time has not advanced.
std::uint64_t inboundBps(const InboundRtpStreamStatistics& now, const InboundRtpStreamStatistics& previous) {
  if (!now.bytesReceived || !previous.bytesReceived) return 0;
  const double seconds = (now.timestamp - previous.timestamp) / 1e6;
  // A counter that went down also gives 0, because the negative difference would turn into a huge
  // number in rate's unsigned parameter.
  if (!(seconds > 0) || *now.bytesReceived < *previous.bytesReceived) return 0;
  return rate(*now.bytesReceived - *previous.bytesReceived, seconds);
}

std::uint64_t outboundBps(const OutboundRtpStreamStatistics& now, const OutboundRtpStreamStatistics& previous) {
  if (!now.bytesSent || !previous.bytesSent) return 0;
  // The sign of the time difference is dropped, unlike in inboundBps, so only equal time stamps
  // give no rate.
  const double seconds = std::abs(now.timestamp - previous.timestamp) / 1e6;
  if (!(seconds > 0) || *now.bytesSent < *previous.bytesSent) return 0;
  return rate(*now.bytesSent - *previous.bytesSent, seconds);
}

// Previous may be null, as for a first report, and is only read during the call. Stream records
// then keep the bit rate they were created with.
TrackStatistics makeTrackStatistics(const rtc::StatsReport& report, const TrackStatistics* previous) {
  TrackStatistics result;
  for (const auto& [id, statistics] : report.statistics) {
    auto record = parseStatistics(statistics);
    if (!record) continue;
    // The branch is chosen at compile time from the record's type. The record is local to this
    // loop pass, so its contents can be moved into the result.
    std::visit(
        [&](auto&& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, CodecStatistics>) {
            result.codec.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, VideoSourceStatistics>) {
            result.videoSource.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, CertificateStatistics>) {
            result.certificate.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, IceCandidatePairStatistics>) {
            result.iceCandidatePair.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, TransportStatistics>) {
            keepOne(result.transportStats, std::move(r), "More than 1 TransportStatistics exists");
          } else if constexpr (std::is_same_v<R, LocalIceCandidateStatistics>) {
            keepOne(result.localIceCandidate, std::move(r), "More than 1 LocalIceCandidateStatistics exists");
          } else if constexpr (std::is_same_v<R, RemoteIceCandidateStatistics>) {
            keepOne(result.remoteIceCandidate, std::move(r), "More than 1 RemoteIceCandidateStatistics exists");
          } else if constexpr (std::is_same_v<R, InboundRtpStreamStatistics>) {
            // The rate is worked out now, while the previous record is at
            // hand, rather than kept as a link to it.
            if (previous) {
              // The rate must be set before the move below, which hands over the record's
              // contents, including the id used for the search.
              if (const auto* before = sameStream(previous->inboundRtpStream, r.id)) r.bps = inboundBps(r, *before);
            }
            result.inboundRtpStream.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, OutboundRtpStreamStatistics>) {
            if (previous) {
              if (const auto* before = sameStream(previous->outboundRtpStream, r.id)) r.bps = outboundBps(r, *before);
            }
            result.outboundRtpStream.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, RemoteInboundRtpStreamStatistics>) {
            result.remoteInboundRtpStream.push_back(std::move(r));
          } else if constexpr (std::is_same_v<R, RemoteOutboundRtpStreamStatistics>) {
            result.remoteOutboundRtpStream.push_back(std::move(r));
          }
          // Audio sources, playout, peer connection and data channels are
          // parsed but not kept for a track.
        },
        *record);
  }
  return result;
}

}  // namespace zentrel
