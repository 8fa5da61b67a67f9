/*
 * Checks how raw engine statistics turn into typed records, how a whole report turns into one
 * TrackStatistics, and how bit rates are worked out and printed. The helpers build raw input by
 * hand; parsed takes one statistic through parseStatistics and unwraps the record type the caller
 * expects. Reports go through makeTrackStatistics, which also takes the previous result, or null
 * when there is none, and works out rates from the difference. Warnings count as results too, so
 * tests that care about them capture the log before making the call.
 */
#include "metrics/track_statistics_builder.h"

#include "common/test_support.h"

#include <gtest/gtest.h>

namespace zentrel {
namespace {

rtc::Statistics stat(std::string id, std::string type, double timestampUs,
                     std::map<std::string, rtc::StatsValue> values = {}) {
  return rtc::Statistics{std::move(id), std::move(type), timestampUs, std::move(values), {}};
}

// Keyed by id, so tests must give unique ids. Reports come out in id order and not in the order
// written here: "bare-out" precedes "out" in the rate test.
rtc::StatsReport report(std::vector<rtc::Statistics> all) {
  rtc::StatsReport result;
  for (auto& s : all) result.statistics.emplace(s.id, std::move(s));
  return result;
}

// A wrong or missing record is noted as a failure and R{} is returned, so the caller's field
// checks go on without reading a variant that holds another type.
template <class R>
R parsed(const rtc::Statistics& s) {
  auto record = parseStatistics(s);
  EXPECT_TRUE(record) << s.type;
  EXPECT_TRUE(record && std::holds_alternative<R>(*record)) << s.type;
  return record && std::holds_alternative<R>(*record) ? std::get<R>(*record) : R{};
}

TEST(TrackStatisticsTest, TypesWithoutARecordGiveNoneAndNoMessage) {
  test::LogCapture log;
  // A media-source splits into audio and video by its kind, so one with another kind or none has
  // no record.
  for (const auto& s : {stat("a", "csrc", 1), stat("b", "stream", 1), stat("c", "", 1),
                        stat("d", "media-source", 1, {{"kind", std::string("screen")}}),
                        stat("e", "media-source", 1)}) {
    EXPECT_FALSE(parseStatistics(s)) << s.id;
  }
  EXPECT_TRUE(log.lines().empty());
  const auto audio = parsed<AudioSourceStatistics>(
      stat("m", "media-source", 5, {{"kind", std::string("audio")}, {"audioLevel", 0.5}}));
  EXPECT_EQ(audio.type, StatisticsType::mediaSource);
  EXPECT_EQ(audio.audioLevel, 0.5);
  const auto video = parsed<VideoSourceStatistics>(
      stat("v", "media-source", 5, {{"kind", std::string("video")}, {"width", std::uint64_t{320}}}));
  EXPECT_EQ(video.width, 320u);
  EXPECT_EQ(video.timestamp, 5);
}

TEST(TrackStatisticsTest, MembersAreSetOnlyFromValuesOfTheirKind) {
  // A value of the wrong kind leaves its own member unset and the rest of the record is still
  // filled. 4000000000 is above the signed 32-bit limit but below 4294967295; 1 << 32 is
  // 4294967296, one past it.
  rtc::Statistics s = stat("o", "outbound-rtp", 7,
                           {
                               {"ssrc", std::int64_t{4000000000}},           // unsigned long from a signed value
                               {"bytesSent", std::string("12")},             // text for a number
                               {"packetsSent", std::int64_t{-1}},            // negative for unsigned
                               {"framesEncoded", std::uint64_t{1} << 32},    // does not fit 32 bits
                               {"framesSent", 30.0},                         // a whole double
                               {"hugeFramesSent", 1.5},                      // not whole
                               {"targetBitrate", std::uint64_t{250000}},     // integer for a double
                               {"rid", std::int64_t{1}},                     // number for a text
                               {"active", std::string("true")},              // text for a flag
                               {"powerEfficientEncoder", false},
                               {"qualityLimitationReason", std::string("bandwidth")},
                               {"kind", std::string("video")},
                           });
  // Absent and zero stay apart: "bandwidth" is not given and becomes nullopt, while "other" is
  // given as 0 and becomes 0.0.
  s.records["qualityLimitationDurations"] = {{"none", 1.5}, {"cpu", 0.25}, {"other", 0}};
  const auto out = parsed<OutboundRtpStreamStatistics>(s);
  EXPECT_EQ(out.id, "o");
  EXPECT_EQ(out.type, StatisticsType::outboundRtp);
  EXPECT_EQ(out.ssrc, 4000000000u);
  EXPECT_FALSE(out.bytesSent);
  EXPECT_FALSE(out.packetsSent);
  EXPECT_FALSE(out.framesEncoded);
  EXPECT_EQ(out.framesSent, 30u);
  EXPECT_FALSE(out.hugeFramesSent);
  EXPECT_EQ(out.targetBitrate, 250000.0);
  EXPECT_FALSE(out.rid);
  EXPECT_FALSE(out.active);
  // Comparing with false needs the value to be present; EXPECT_FALSE, as used for active above,
  // passes when it is absent.
  EXPECT_EQ(out.powerEfficientEncoder, false);
  EXPECT_EQ(out.qualityLimitationReason, QualityLimitationReason::bandwidth);
  EXPECT_EQ(out.qualityLimitationDurations, (QualityLimitationDurations{1.5, 0.25, std::nullopt, 0.0}));
  EXPECT_EQ(out.kind, "video");
  EXPECT_FALSE(out.mid);

  // Enumerations take the standard's texts only.
  const auto pair = parsed<IceCandidatePairStatistics>(
      stat("p", "candidate-pair", 1, {{"state", std::string("in-progress")}, {"nominated", true}}));
  EXPECT_EQ(pair.state, IceCandidatePairState::inProgress);
  const auto transport = parsed<TransportStatistics>(stat(
      "t", "transport", 1,
      {{"dtlsState", std::string("new")}, {"iceState", std::string("connected")}, {"iceRole", std::string("master")}}));
  // The enumerator cannot be called new, a C++ keyword, so its name differs from the text.
  EXPECT_EQ(transport.dtlsState, DtlsTransportState::newState);
  EXPECT_EQ(transport.iceState, IceTransportState::connected);
  EXPECT_FALSE(transport.iceRole);
  const auto candidate = parsed<RemoteIceCandidateStatistics>(stat(
      "c", "remote-candidate", 1,
      {{"candidateType", std::string("srflx")}, {"port", std::uint64_t{70000}}, {"tcpType", std::string("so")}}));
  EXPECT_EQ(candidate.candidateType, IceCandidateType::srflx);
  EXPECT_FALSE(candidate.port);  // above an unsigned short
  EXPECT_EQ(candidate.tcpType, IceTcpCandidateType::so);
  const auto inbound = parsed<InboundRtpStreamStatistics>(stat("i", "inbound-rtp", 1, {{"packetsLost", std::int64_t{-2}}}));
  // The loss count is signed, as duplicates can push the packets received above those expected. So
  // -2 is kept here, where packetsSent lost its -1.
  EXPECT_EQ(inbound.packetsLost, -2);
}

TEST(TrackStatisticsTest, ListsKeepTheReportOrderAndOneOfAKindWarns) {
  test::LogCapture log;
  auto stats = makeTrackStatistics(
      report({stat("T1", "transport", 1), stat("T2", "transport", 1), stat("L1", "local-candidate", 1),
              stat("R1", "remote-candidate", 1), stat("C1", "codec", 1), stat("C2", "codec", 1),
              stat("D1", "data-channel", 1), stat("P", "peer-connection", 1),
              stat("S", "media-source", 1, {{"kind", std::string("audio")}}),
              stat("V", "media-source", 1, {{"kind", std::string("video")}}), stat("X", "certificate", 1),
              stat("Y", "candidate-pair", 1), stat("ri", "remote-inbound-rtp", 1),
              stat("ro", "remote-outbound-rtp", 1)}),
      nullptr);
  ASSERT_TRUE(stats.transportStats);
  // The first in the report wins and the second transport is reported in the log. One local and
  // one remote candidate give no such warning.
  EXPECT_EQ(stats.transportStats->id, "T1");
  EXPECT_TRUE(log.contains("More than 1 TransportStatistics exists"));
  EXPECT_FALSE(log.contains("More than 1 LocalIceCandidateStatistics exists"));
  EXPECT_FALSE(log.contains("More than 1 RemoteIceCandidateStatistics exists"));
  ASSERT_EQ(stats.codec.size(), 2u);
  EXPECT_EQ(stats.codec[0].id, "C1");
  EXPECT_EQ(stats.codec[1].id, "C2");
  EXPECT_EQ(stats.localIceCandidate->id, "L1");
  EXPECT_EQ(stats.remoteIceCandidate->id, "R1");
  EXPECT_EQ(stats.videoSource.size(), 1u);
  EXPECT_EQ(stats.certificate.size(), 1u);
  EXPECT_EQ(stats.iceCandidatePair.size(), 1u);
  EXPECT_EQ(stats.remoteInboundRtpStream.size(), 1u);
  EXPECT_EQ(stats.remoteOutboundRtpStream.size(), 1u);

  test::LogCapture again;
  makeTrackStatistics(report({stat("L1", "local-candidate", 1), stat("L2", "local-candidate", 1),
                              stat("R1", "remote-candidate", 1), stat("R2", "remote-candidate", 1)}),
                      nullptr);
  EXPECT_TRUE(again.contains("More than 1 LocalIceCandidateStatistics exists"));
  EXPECT_TRUE(again.contains("More than 1 RemoteIceCandidateStatistics exists"));
}

// The ids stay the same from call to call, which lets a stream be matched with its earlier self.
// The bare pair has no byte counter, so nothing can be worked out for it.
rtc::StatsReport streams(double timestampUs, std::uint64_t sent, std::uint64_t received) {
  return report({stat("out", "outbound-rtp", timestampUs, {{"bytesSent", sent}}),
                 stat("in", "inbound-rtp", timestampUs, {{"bytesReceived", received}}),
                 stat("bare-out", "outbound-rtp", timestampUs), stat("bare-in", "inbound-rtp", timestampUs)});
}

TEST(TrackStatisticsTest, BitRatesComeFromTheSameStreamOfThePreviousStatisticsAndOutliveIt) {
  auto first = std::make_unique<TrackStatistics>(makeTrackStatistics(streams(1'000'000, 1'000, 1'000), nullptr));
  for (const auto& out : first->outboundRtpStream) EXPECT_EQ(out.bps, 0u);
  for (const auto& in : first->inboundRtpStream) EXPECT_EQ(in.bps, 0u);

  // One second apart: (126000 - 1000) * 8 = 1000000 bits out and (188500 - 1000) * 8 = 1500000
  // bits in.
  const TrackStatistics second = makeTrackStatistics(streams(2'000'000, 126'000, 188'500), first.get());
  // Freed before the rates are read, so the new statistics must hold them on their own and not
  // look back at the old ones.
  first.reset();  // the track keeps only its newest statistics
  ASSERT_EQ(second.outboundRtpStream.size(), 2u);
  ASSERT_EQ(second.inboundRtpStream.size(), 2u);
  const auto& out = second.outboundRtpStream[1];
  ASSERT_EQ(out.id, "out");
  EXPECT_EQ(out.bps, 1'000'000u);
  // 1000000 / 1000 is exactly 1000, and the next unit starts above 1000, so this stays in Kbps.
  EXPECT_EQ(out.formattedBps(), "1000.0Kbps");
  const auto& in = second.inboundRtpStream[1];
  ASSERT_EQ(in.id, "in");
  EXPECT_EQ(in.bps, 1'500'000u);
  EXPECT_EQ(in.formattedBps(), "1.5Mbps");
  // A counter the engine does not give stays absent, and gives no rate.
  EXPECT_FALSE(second.outboundRtpStream[0].bytesSent);
  EXPECT_EQ(second.outboundRtpStream[0].bps, 0u);
  EXPECT_FALSE(second.inboundRtpStream[0].bytesReceived);
  EXPECT_EQ(second.inboundRtpStream[0].bps, 0u);
}

// Arguments are the current record and then the previous one, with times in microseconds. Cases
// that allow no rate give 0.
TEST(TrackStatisticsTest, BitRateEdges) {
  auto out = [](double t, std::optional<std::uint64_t> bytes) {
    OutboundRtpStreamStatistics r;
    r.timestamp = t;
    r.bytesSent = bytes;
    return r;
  };
  auto in = [](double t, std::optional<std::uint64_t> bytes) {
    InboundRtpStreamStatistics r;
    r.timestamp = t;
    r.bytesReceived = bytes;
    return r;
  };
  // 1000 bytes are 8000 bits, over one second whichever way it runs.
  EXPECT_EQ(outboundBps(out(0, 2000), out(1e6, 1000)), 8000u);  // backwards in time: its length counts
  EXPECT_EQ(inboundBps(in(0, 2000), in(1e6, 1000)), 0u);        // backwards in time: none
  EXPECT_EQ(outboundBps(out(1e6, 2000), out(1e6, 1000)), 0u);
  EXPECT_EQ(inboundBps(in(1e6, 2000), in(1e6, 1000)), 0u);
  EXPECT_EQ(outboundBps(out(2e6, 500), out(1e6, 1000)), 0u);  // counter went down (reset)
  EXPECT_EQ(inboundBps(in(2e6, 500), in(1e6, 1000)), 0u);
  // A missing earlier count is not taken as 0, which would have given 1000 * 8 = 8000.
  EXPECT_EQ(outboundBps(out(2e6, 1000), out(1e6, std::nullopt)), 0u);
  EXPECT_EQ(inboundBps(in(1.5e6, 1001), in(1e6, 1000)), 16u);
  EXPECT_EQ(outboundBps(out(1.003, UINT64_MAX), out(1, 0)), 0u);  // beyond 64 bits
  // 999 bytes are 7992 bits, over 3 microseconds 2664000000 a second.
  EXPECT_EQ(inboundBps(in(1e6 + 3, 1000), in(1e6, 1)), 2'664'000'000u);
}

TEST(TrackStatisticsTest, FormattedBitRates) {
  // The value is divided by 1000 while it is above 1000, then rounded to two decimals, with a
  // trailing zero cut but one decimal kept: 1001 gives 1.001, then 1.00, then "1.0". The largest
  // input takes six divisions to 18.446..., printed as 18.45 in E.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.0bps"},
      {999, "999.0bps"},
      {1000, "1000.0bps"},
      {1001, "1.0Kbps"},
      {1'125, "1.13Kbps"},  // halves away from zero (1.125 is exact)
      {12'345, "12.35Kbps"},
      {1'000'000, "1000.0Kbps"},
      {1'000'001, "1.0Mbps"},  // 1000.001K is above 1000: divided again
      {1'000'001'000, "1.0Gbps"},
      {1'500'000, "1.5Mbps"},
      {UINT64_MAX, "18.45Ebps"},
  };
  for (const auto& [bps, text] : cases) EXPECT_EQ(formatBps(bps), text) << bps;
}

TEST(TrackStatisticsTest, EnumerationTexts) {
  EXPECT_EQ(toString(StatisticsType::remoteInboundRtp), "remote-inbound-rtp");
  EXPECT_EQ(statisticsTypeFromString("candidate-pair"), StatisticsType::candidatePair);
  EXPECT_EQ(statisticsTypeFromString("certificate"), StatisticsType::certificate);
  // Matching is case-sensitive; the accepted text is "codec".
  EXPECT_FALSE(statisticsTypeFromString("Codec"));
  EXPECT_EQ(toString(IceCandidatePairState::inProgress), "in-progress");
  EXPECT_EQ(toString(DtlsTransportState::newState), "new");
  EXPECT_EQ(toString(IceTransportState::disconnected), "disconnected");
  EXPECT_EQ(toString(QualityLimitationReason::cpu), "cpu");
  EXPECT_EQ(toString(IceServerTransportProtocol::tls), "tls");
}

}  // namespace
}  // namespace zentrel
