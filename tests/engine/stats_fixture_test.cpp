// webrtcbin's statistics as it really reports them (captured once by
// engine_stats_capture, kept in fixtures/) through the engine's
// normalisation into typed records.

#include "engine/gst/gst_stats.h"
#include "metrics/track_statistics_builder.h"
#include "stats_fixture.h"

#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <set>

namespace zentrel {
namespace {

using rtc::gst::StreamView;

// Parses each capture's reply and turns it into one TrackStatistics, in file order, so result[i]
// belongs to captures[i]. Every record after the first is built with the one before it as its
// predecessor, which is what its bit rates are measured against. The captures are handed out as
// well when the caller wants to compare the records with the view and clock they came from.
std::vector<TrackStatistics> normalised(const std::string& file, std::vector<test::StatsCapture>* captures = nullptr) {
  // Has to come before the type registration and the parsing below; further calls in the same
  // process do nothing.
  gst_init(nullptr, nullptr);
  // The reply's "type" fields name this enumeration, which must be
  // registered before its text form can be parsed.
  g_type_class_unref(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  const auto read = test::readStatsCaptures(std::string(ZT_STATS_FIXTURES) + "/" + file);
  std::vector<TrackStatistics> result;
  for (const auto& capture : read) {
    GstStructure* reply = gst_structure_from_string(capture.reply.c_str(), nullptr);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A null
    // reply therefore goes on into the normalisation, and only the free is skipped.
    EXPECT_TRUE(reply) << file;
    const rtc::StatsReport report = rtc::gst::normaliseStreamStats(reply, capture.view, capture.clock);
    // The structure belongs to this loop and is gone before the report is used, so the report has
    // to stand without it.
    if (reply) gst_structure_free(reply);
    // The pointer to the last element is used up before push_back runs, so a reallocation of the
    // vector cannot invalidate it.
    result.push_back(makeTrackStatistics(report, result.empty() ? nullptr : &result.back()));
  }
  if (captures) *captures = read;
  return result;
}

// Bytes to bits over microseconds to seconds, with the fraction cut off: 10000 bytes in 3000000 µs
// are 80000 / 3 = 26666. The tests compare for equality, so the rounding matters. The subtraction
// is unsigned and would wrap if now were smaller; callers assert growth first.
std::uint64_t expectedBps(std::uint64_t now, std::uint64_t before, double nowUs, double beforeUs) {
  return static_cast<std::uint64_t>(static_cast<double>(now - before) * 8 / ((nowUs - beforeUs) / 1e6));
}

// The connection-level records a stream refers to, with the candidate ids
// put right (webrtcbin 1.22 names each candidate after the other side).
void expectSharedRecords(const TrackStatistics& stats, const std::string& codecId) {
  ASSERT_TRUE(stats.transportStats);
  // Exactly one pair, because the checks below follow the ids from the transport to this pair and
  // from the pair to its two candidates.
  ASSERT_EQ(stats.iceCandidatePair.size(), 1u);
  const auto& pair = stats.iceCandidatePair[0];
  EXPECT_EQ(stats.transportStats->selectedCandidatePairId, pair.id);
  ASSERT_TRUE(stats.localIceCandidate);
  ASSERT_TRUE(stats.remoteIceCandidate);
  EXPECT_EQ(pair.localCandidateId, stats.localIceCandidate->id);
  EXPECT_EQ(pair.remoteCandidateId, stats.remoteIceCandidate->id);
  // rfind with position 0 can only match at the start, so this is a prefix test: 0 means the id
  // begins with the text, npos that it does not.
  EXPECT_EQ(stats.localIceCandidate->id.rfind("ice-candidate-local_", 0), 0u) << stats.localIceCandidate->id;
  EXPECT_EQ(stats.remoteIceCandidate->id.rfind("ice-candidate-remote_", 0), 0u) << stats.remoteIceCandidate->id;
  EXPECT_EQ(stats.localIceCandidate->candidateType, IceCandidateType::host);
  EXPECT_EQ(stats.localIceCandidate->address, "127.0.0.1");
  EXPECT_TRUE(stats.localIceCandidate->port);
  // Both ends are on the same machine, so the port is what tells the two candidates apart.
  EXPECT_NE(stats.localIceCandidate->port, stats.remoteIceCandidate->port);
  EXPECT_EQ(stats.localIceCandidate->protocol, "udp");
  EXPECT_FALSE(stats.remoteIceCandidate->url);  // webrtcbin's empty text: no server
  // webrtcbin 1.22 gives a transport and a pair no counters or states.
  EXPECT_FALSE(stats.transportStats->bytesSent);
  EXPECT_FALSE(stats.transportStats->dtlsState);
  EXPECT_FALSE(pair.state);
  EXPECT_FALSE(pair.currentRoundTripTime);
  // One codec record even where three layers refer to it: the record is shared and not repeated
  // per stream.
  ASSERT_EQ(stats.codec.size(), 1u);
  EXPECT_EQ(stats.codec[0].id, codecId);
}

// Runs both sender captures through the normalisation and checks each outbound record against the
// layer of the captured view with the same rid. The second report is also checked against the
// first, for the bit rates.
TEST(StatisticsFixtureTest, ThreeLayerSenderGivesOneOutboundRecordPerLayer) {
  std::vector<test::StatsCapture> captures;
  const auto reports = normalised("stats_sender_three_layers.txt", &captures);
  ASSERT_EQ(reports.size(), 2u);
  for (std::size_t r = 0; r < reports.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r));
    const TrackStatistics& stats = reports[r];
    const StreamView& view = captures[r].view;
    ASSERT_EQ(view.layers.size(), 3u);
    // The receiver's RTCP-only source, which webrtcbin reports as an
    // inbound stream of the sender, is not one.
    EXPECT_TRUE(stats.inboundRtpStream.empty());
    ASSERT_EQ(stats.outboundRtpStream.size(), 3u);
    std::set<std::string> rids;
    for (const auto& out : stats.outboundRtpStream) {
      ASSERT_TRUE(out.rid);
      SCOPED_TRACE(*out.rid);
      rids.insert(*out.rid);
      // Matched by rid and not by position, so the order of the records does not matter. The SSRC
      // check that follows then proves that the right stream was joined to the layer.
      const auto layer = std::find_if(view.layers.begin(), view.layers.end(), [&](auto& l) { return l.rid == *out.rid; });
      ASSERT_NE(layer, view.layers.end());
      EXPECT_EQ(out.ssrc, layer->ssrc);
      EXPECT_EQ(out.id, "rtp-outbound-stream-stats_" + std::to_string(layer->ssrc));
      EXPECT_EQ(out.frameWidth, layer->frameWidth);
      EXPECT_EQ(out.frameHeight, layer->frameHeight);
      EXPECT_EQ(out.framesEncoded, layer->framesEncoded);
      EXPECT_EQ(out.keyFramesEncoded, layer->keyFramesEncoded);
      EXPECT_EQ(out.active, true);
      EXPECT_EQ(out.mid, view.mid);
      EXPECT_EQ(out.kind, "video");
      ASSERT_TRUE(out.bytesSent);
      ASSERT_TRUE(out.packetsSent);
      EXPECT_EQ(out.pliCount, 0u);
      EXPECT_EQ(out.nackCount, 0u);
      // Epoch microseconds: the capture's wall clock, give or take.
      EXPECT_NEAR(out.timestamp, captures[r].clock.realNowUs, 5e6);
      // What neither webrtcbin nor our media path measures stays absent.
      EXPECT_FALSE(out.framesSent);
      EXPECT_FALSE(out.headerBytesSent);
      EXPECT_FALSE(out.qpSum);
      EXPECT_FALSE(out.totalEncodeTime);
      EXPECT_FALSE(out.targetBitrate);
      EXPECT_FALSE(out.qualityLimitationReason);
      EXPECT_FALSE(out.encoderImplementation);
      EXPECT_FALSE(out.retransmittedBytesSent);
      if (r == 0) {
        EXPECT_EQ(out.bps, 0u);  // nothing to compare with yet
      } else {
        // There are just two reports, so the predecessor of the second is report 0. The stream is
        // found again by its id.
        const auto& before = reports[0].outboundRtpStream;
        const auto previous = std::find_if(before.begin(), before.end(), [&](auto& o) { return o.id == out.id; });
        ASSERT_NE(previous, before.end());
        // Stops the test before expectedBps could wrap on a counter that did not grow.
        ASSERT_GT(*out.bytesSent, *previous->bytesSent);
        EXPECT_EQ(out.bps, expectedBps(*out.bytesSent, *previous->bytesSent, out.timestamp, previous->timestamp));
        EXPECT_GT(out.bps, 0u);
      }
    }
    // Together with the size of 3 above, this proves that each rid occurs exactly once.
    EXPECT_EQ(rids, (std::set<std::string>{"q", "h", "f"}));
    // Passes with no remote records at all; those that are there must point back to one of the
    // outbound records and carry a round trip time.
    for (const auto& remote : stats.remoteInboundRtpStream) {
      const auto same = std::find_if(stats.outboundRtpStream.begin(), stats.outboundRtpStream.end(),
                                     [&](auto& o) { return o.id == remote.localId; });
      EXPECT_NE(same, stats.outboundRtpStream.end());
      EXPECT_TRUE(remote.roundTripTime);
    }
    expectSharedRecords(stats, *stats.outboundRtpStream[0].codecId);
    EXPECT_EQ(stats.codec[0].mimeType, "video/VP8");
    EXPECT_EQ(stats.codec[0].clockRate, 90000u);
    EXPECT_TRUE(stats.codec[0].payloadType);
  }
}

TEST(StatisticsFixtureTest, ReceiverGivesOneInboundRecordPerLayerOfTheSameStreams) {
  std::vector<test::StatsCapture> captures;
  const auto reports = normalised("stats_receiver_three_layers.txt", &captures);
  std::vector<test::StatsCapture> sent;
  // Called for the captures alone: the sender's view supplies the SSRCs that the receiver's
  // records are compared with below.
  normalised("stats_sender_three_layers.txt", &sent);
  ASSERT_EQ(reports.size(), 2u);
  std::set<std::uint32_t> sentSsrcs;
  for (const auto& layer : sent[0].view.layers) sentSsrcs.insert(layer.ssrc);
  for (std::size_t r = 0; r < reports.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r));
    const TrackStatistics& stats = reports[r];
    const StreamView& view = captures[r].view;
    // The receiver's own RTCP-only source is no outbound stream.
    EXPECT_TRUE(stats.outboundRtpStream.empty());
    ASSERT_EQ(stats.inboundRtpStream.size(), 3u);
    std::set<std::uint32_t> ssrcs;
    for (const auto& in : stats.inboundRtpStream) {
      ASSERT_TRUE(in.ssrc);
      ssrcs.insert(*in.ssrc);
      // Here the SSRC is the key that joins record and layer, where the sender's test uses the
      // rid.
      const auto layer = std::find_if(view.layers.begin(), view.layers.end(), [&](auto& l) { return l.ssrc == *in.ssrc; });
      ASSERT_NE(layer, view.layers.end());
      EXPECT_EQ(in.trackIdentifier, view.trackId);
      EXPECT_EQ(in.mid, view.mid);
      EXPECT_EQ(in.framesDecoded, layer->framesDecoded);
      EXPECT_EQ(in.framesReceived, layer->framesReceived);
      EXPECT_EQ(in.frameWidth, layer->frameWidth);
      ASSERT_TRUE(in.bytesReceived);
      ASSERT_TRUE(in.packetsReceived);
      ASSERT_TRUE(in.jitter);
      EXPECT_GE(*in.jitter, 0);
      // Timestamps are in microseconds, so the tolerance of 5e6 is five seconds.
      EXPECT_NEAR(in.timestamp, captures[r].clock.realNowUs, 5e6);
      // Absent is not the same as 0: a member without a measurement must stay unset, so a reader
      // cannot take it for a count.
      EXPECT_FALSE(in.packetsLost);
      EXPECT_FALSE(in.keyFramesDecoded);
      EXPECT_FALSE(in.framesDropped);
      EXPECT_FALSE(in.headerBytesReceived);
      EXPECT_FALSE(in.jitterBufferDelay);
      EXPECT_FALSE(in.totalDecodeTime);
      if (r > 0) {
        const auto& before = reports[0].inboundRtpStream;
        const auto previous = std::find_if(before.begin(), before.end(), [&](auto& i) { return i.id == in.id; });
        ASSERT_NE(previous, before.end());
        ASSERT_GT(*in.bytesReceived, *previous->bytesReceived);
        EXPECT_EQ(in.bps, expectedBps(*in.bytesReceived, *previous->bytesReceived, in.timestamp, previous->timestamp));
      }
    }
    // The same three streams the sender sent.
    EXPECT_EQ(ssrcs, sentSsrcs);
    ASSERT_EQ(stats.remoteOutboundRtpStream.size(), 3u);
    for (const auto& remote : stats.remoteOutboundRtpStream) {
      // A record without an SSRC is looked up as 0 and fails here, as long as no captured stream
      // has the SSRC 0.
      EXPECT_TRUE(ssrcs.count(remote.ssrc.value_or(0)));
      EXPECT_TRUE(remote.bytesSent);
      // The sender's report time, from NTP seconds to epoch microseconds.
      ASSERT_TRUE(remote.remoteTimestamp);
      EXPECT_NEAR(*remote.remoteTimestamp, captures[r].clock.realNowUs, 10e6);
    }
    expectSharedRecords(stats, *stats.inboundRtpStream[0].codecId);
  }
}

}  // namespace
}  // namespace zentrel
