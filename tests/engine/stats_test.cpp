// Statistics of a real three-layer sender and its receiver: one record per
// layer on each side, and bit rates that follow the byte counters.

#include "engine/audio_device_module.h"
#include "metrics/track_statistics_builder.h"
#include "video_call.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Turns a completion-based request into a blocking call: `start` receives the completion and
// passes it to the connection, and this thread waits up to 20 seconds for the report. The promise
// is shared because std::function needs a copyable callable, and so that a completion arriving
// after the timeout still finds it alive.
rtc::StatsReport awaitReport(std::function<void(rtc::PeerConnection::StatsCompletion)> start) {
  auto promise = std::make_shared<std::promise<rtc::StatsReport>>();
  auto future = promise->get_future();
  start([promise](rtc::StatsReport report) { promise->set_value(std::move(report)); });
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no statistics report");
  return future.get();
}

// The record with this SSRC, or null. The pointer leads into `stats` and is valid only while that
// object lives unchanged. A record without an SSRC never matches.
const InboundRtpStreamStatistics* inboundOf(const TrackStatistics& stats, std::uint32_t ssrc) {
  for (const auto& in : stats.inboundRtpStream) {
    if (in.ssrc == ssrc) return &in;
  }
  return nullptr;
}

// Takes two snapshots of a running call and compares them by stream: ids must persist, byte
// counters must grow, and each bit rate must equal the growth divided by the time between the
// record's own two timestamps.
TEST(EngineStatisticsTest, EachLayerHasItsRecordOnBothSidesWithBitRatesFromItsByteCounters) {
  test::VideoCall call;
  auto sending = call.sendThreeLayers();
  ASSERT_TRUE(sending);
  ASSERT_TRUE(call.receiveThreeLayers());
  call.negotiate();
  call.startFeeding();
  // Waits for decoded frames on all three layers, so that counters, sizes and the receiver exist
  // before the first snapshot.
  ASSERT_TRUE(eventually([&] { return call.everyLayerRendered(10); }, 60s));
  auto sender = sending->sender();
  auto receiver = call.receiver->receiver();
  ASSERT_TRUE(receiver);

  // Receiver first, then sender: nothing can have arrived that had not
  // been sent by the time the sender's counters were read.
  auto snapshot = [&](const TrackStatistics* sentBefore, const TrackStatistics* receivedBefore) {
    auto in = awaitReport([&](auto done) { call.receiver->pc->statisticsForReceiver(receiver, done); });
    auto out = awaitReport([&](auto done) { call.sender->pc->statisticsForSender(sender, done); });
    // The pair holds the sender's statistics first, although the receiver's were read first; the
    // structured bindings below rely on this order.
    return std::pair{makeTrackStatistics(out, sentBefore), makeTrackStatistics(in, receivedBefore)};
  };
  // Without predecessors: this snapshot only serves as the base for the second one.
  const auto [sent1, received1] = snapshot(nullptr, nullptr);
  // Counted after the first snapshot, so at least 15 more frames of the full-size layer are
  // rendered before the second. At one frame per 66 ms that is about a second in which the byte
  // counters grow.
  const int frames = call.receiver->screen->layer("f").frames;
  ASSERT_TRUE(eventually([&] { return call.receiver->screen->layer("f").frames >= frames + 15; }, 30s));
  const auto [sent2, received2] = snapshot(&sent1, &received1);

  // The sender's side: one outbound record per layer, with its rid and size.
  const auto layers = sender->layers();
  ASSERT_EQ(sent2.outboundRtpStream.size(), 3u);
  EXPECT_TRUE(sent2.inboundRtpStream.empty());
  std::set<std::string> rids;
  for (std::size_t i = 0; i < sent2.outboundRtpStream.size(); ++i) {
    const auto& now = sent2.outboundRtpStream[i];
    SCOPED_TRACE(now.rid.value_or("no rid"));
    ASSERT_TRUE(now.rid);
    rids.insert(*now.rid);
    const auto layer = std::find_if(layers.begin(), layers.end(), [&](const auto& l) { return l.rid == *now.rid; });
    ASSERT_NE(layer, layers.end());
    EXPECT_EQ(now.ssrc, layer->ssrc);
    EXPECT_EQ(now.frameWidth, static_cast<std::uint32_t>(layer->frameWidth));
    EXPECT_EQ(now.kind, "video");
    EXPECT_EQ(now.mid, sending->mid());
    EXPECT_EQ(now.active, true);
    ASSERT_TRUE(now.framesEncoded);
    EXPECT_GT(*now.framesEncoded, 0u);

    // Taken by position, which is valid only if both reports list the streams in the same order;
    // the id check on the next line makes sure of it.
    const auto& before = sent1.outboundRtpStream[i];
    ASSERT_EQ(before.id, now.id);  // the same stream keeps its id
    ASSERT_TRUE(now.bytesSent && before.bytesSent);
    ASSERT_GT(*now.bytesSent, *before.bytesSent);
    const double seconds = (now.timestamp - before.timestamp) / 1e6;
    ASSERT_GT(seconds, 0);
    // The expected rate is worked out here and not taken from the builder: 30000 bytes more after
    // 1.2 seconds give 240000 / 1.2 = 200000 bits per second. Both conversions cut off the
    // fraction, hence the exact comparison.
    EXPECT_EQ(now.bps, static_cast<std::uint64_t>(static_cast<double>(*now.bytesSent - *before.bytesSent) * 8 / seconds));
    // Not measured by this engine: absent, not 0.
    EXPECT_FALSE(now.framesSent);
    EXPECT_FALSE(now.qpSum);
    EXPECT_FALSE(now.totalEncodeTime);
    EXPECT_FALSE(now.headerBytesSent);
    EXPECT_FALSE(now.targetBitrate);

    // The receiver's record of the same stream.
    const auto* in = inboundOf(received2, *now.ssrc);
    const auto* inBefore = inboundOf(received1, *now.ssrc);
    ASSERT_TRUE(in && inBefore);
    ASSERT_TRUE(in->bytesReceived && inBefore->bytesReceived);
    // Holds only because the snapshot reads the receiver before the sender; in the other order,
    // bytes sent between the two reads could make the receiver's counter the larger one.
    EXPECT_LE(*in->bytesReceived, *now.bytesSent);
    ASSERT_GT(*in->bytesReceived, *inBefore->bytesReceived);
    // The receiver's report has its own timestamps, so its interval can differ slightly from the
    // sender's and must not be replaced by it.
    const double inSeconds = (in->timestamp - inBefore->timestamp) / 1e6;
    ASSERT_GT(inSeconds, 0);
    EXPECT_EQ(in->bps,
              static_cast<std::uint64_t>(static_cast<double>(*in->bytesReceived - *inBefore->bytesReceived) * 8 / inSeconds));
    EXPECT_EQ(in->trackIdentifier, receiver->track()->trackId());
    ASSERT_TRUE(in->framesDecoded);
    EXPECT_GT(*in->framesDecoded, 0u);
    EXPECT_EQ(in->frameWidth, now.frameWidth);
    EXPECT_FALSE(in->keyFramesDecoded);
    EXPECT_FALSE(in->framesDropped);
  }
  EXPECT_EQ(rids, (std::set<std::string>{"q", "h", "f"}));
  EXPECT_EQ(received2.inboundRtpStream.size(), 3u);
  EXPECT_TRUE(received2.outboundRtpStream.empty());
  // What the streams refer to comes along.
  ASSERT_EQ(sent2.codec.size(), 1u);
  EXPECT_EQ(sent2.codec[0].mimeType, "video/VP8");
  EXPECT_EQ(sent2.outboundRtpStream[0].codecId, sent2.codec[0].id);
  ASSERT_TRUE(sent2.transportStats);
  EXPECT_EQ(sent2.outboundRtpStream[0].transportId, sent2.transportStats->id);

  // Another connection's sender is refused.
  EXPECT_THROW(call.receiver->pc->statisticsForSender(sender, [](rtc::StatsReport) {}), ZentrelError);
}

// One end of the audio call: passes its ICE candidates to the other connection and keeps the
// receiver it is given. The mutex lets a callback store the receiver while the test polls for it
// from its own thread.
class AudioSide : public rtc::PeerConnectionDelegate {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  // Weak, so that the two sides do not keep each other's connection alive. Once the other
  // connection is gone, candidates are dropped.
  std::weak_ptr<rtc::PeerConnection> peer;

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidAddReceiverStreams(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<rtc::MediaStream>>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = receiver;
  }
  std::shared_ptr<rtc::RtpReceiver> receiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<rtc::RtpReceiver> receiver_;
};

// Audio has no layers: its one stream is found by the SSRC of the sender
// and of the pad the receiver decodes.
TEST(EngineStatisticsTest, AnAudioStreamHasItsRecordOnBothSides) {
  rtc::VirtualAudioInput tone;
  tone.kind = rtc::VirtualAudioInput::Kind::tone;
  rtc::sharedAudioDeviceModule().setVirtualInput(tone);
  auto sender = std::make_shared<AudioSide>();
  auto receiver = std::make_shared<AudioSide>();
  sender->pc = test::factory().peerConnection(rtc::Configuration{}, {}, sender);
  receiver->pc = test::factory().peerConnection(rtc::Configuration{}, {}, receiver);
  // Both peers have to be set before the negotiation: a candidate generated without a peer would
  // be lost.
  sender->peer = receiver->pc;
  receiver->peer = sender->pc;
  auto source = test::factory().audioSource({});
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::sendOnly;
  auto sending = sender->pc->addTransceiverWithTrack(test::factory().audioTrack(source, "microphone"), init);
  ASSERT_TRUE(sending);
  test::negotiate(*sender->pc, *receiver->pc);
  ASSERT_TRUE(eventually([&] { return receiver->receiver() != nullptr; }, 30s));

  auto inbound = [&] {
    auto report = awaitReport([&](auto done) { receiver->pc->statisticsForReceiver(receiver->receiver(), done); });
    return makeTrackStatistics(report, nullptr).inboundRtpStream;
  };
  // Declared outside the poll so that the last result is left for the failure message and the
  // checks below.
  std::vector<InboundRtpStreamStatistics> in;
  ASSERT_TRUE(eventually([&] {
    in = inbound();
    // The record can be there before the first packet is counted, so its presence alone is not
    // enough; a missing counter is taken as 0.
    return in.size() == 1 && in[0].bytesReceived.value_or(0) > 0;
  }, 30s)) << in.size();
  // Read after the receiver's report, so the sender's byte count cannot lag behind the received
  // one in the comparison below.
  const auto out = makeTrackStatistics(
      awaitReport([&](auto done) { sender->pc->statisticsForSender(sending->sender(), done); }), nullptr);
  ASSERT_EQ(out.outboundRtpStream.size(), 1u);
  EXPECT_EQ(out.outboundRtpStream[0].kind, "audio");
  EXPECT_EQ(out.outboundRtpStream[0].ssrc, in[0].ssrc);
  EXPECT_GE(out.outboundRtpStream[0].bytesSent.value_or(0), *in[0].bytesReceived);
  // Layer members must stay unset for audio, not be filled with an empty rid or a count of 0.
  EXPECT_FALSE(out.outboundRtpStream[0].rid);
  EXPECT_FALSE(out.outboundRtpStream[0].framesEncoded);
  EXPECT_EQ(in[0].kind, "audio");
  EXPECT_EQ(in[0].trackIdentifier, receiver->receiver()->track()->trackId());
  EXPECT_FALSE(in[0].framesDecoded);
  // The engine reports no audio members.
  EXPECT_FALSE(in[0].totalSamplesReceived);
  EXPECT_FALSE(in[0].audioLevel);
  ASSERT_EQ(out.codec.size(), 1u);
  EXPECT_EQ(out.codec[0].mimeType, "audio/OPUS");

  sender->pc->close();
  receiver->pc->close();
  // Comes after both closes, so that the drain also covers work they put on the queue.
  test::runBlocking(rtc::EngineQueue::shared().drain());
}

}  // namespace
}  // namespace zentrel
