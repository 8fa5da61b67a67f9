/*
 * Runs a sender and a receiver peer against each other and judges the video by what reaches the
 * receiver's screen and by what the sender reports for its layers. A track is attached and
 * negotiated first, then frames are fed, and the checks poll with `eventually` because encoding,
 * transport and decoding run on their own time. The first test drives one simulcast call through
 * pause, resume and keyframe requests. The second hands frames to the source itself, so it can
 * compare the sender's totals with an exact count. The third opens a fresh call for each codec on
 * offer.
 */
#include "video_call.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::factory;
using test::kHeight;
using test::kWidth;
using test::threeLayers;
using test::VideoCall;

// The stages share one call, so each reads its counters just before it acts and then waits for
// them to grow. Moving a baseline below its action could miss a keyframe or frame that arrives
// quickly.
TEST(GstVideoTest, ThreeVp8LayersArriveAndEachCanBePausedResumedAndAskedForAKeyframe) {
  VideoCall call;
  auto transceiver = call.sendThreeLayers();
  ASSERT_TRUE(transceiver);
  EXPECT_EQ(transceiver->sender()->track(), call.track);
  rtc::RtpTransceiverInit receive;
  receive.direction = rtc::RtpTransceiverDirection::recvOnly;
  // The receiving side lists the same three rids before negotiation, which lets its answer mirror
  // the offer: "send q;h;f" on one side, "recv q;h;f" on the other.
  receive.sendEncodings = threeLayers();
  ASSERT_TRUE(call.receiver->pc->addTransceiver(rtc::MediaType::video, receive));
  call.negotiate();

  auto offer = call.sender->pc->localDescription();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->sdp.find("a=simulcast:send q;h;f"), std::string::npos) << offer->sdp;
  EXPECT_NE(offer->sdp.find("a=rid:q send"), std::string::npos);
  auto answer = call.receiver->pc->localDescription();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find("a=simulcast:recv q;h;f"), std::string::npos) << answer->sdp;

  call.startFeeding();
  // Quarter, half and full size of a 320x180 source, with odd results lowered to even: 180 / 4 =
  // 45 lines become 44, while 180 / 2 = 90 stays.
  const std::map<std::string, std::pair<int, int>> sizes = {{"q", {80, 44}}, {"h", {160, 90}}, {"f", {320, 180}}};
  // Fifteen frames have at most fourteen steps between them, which leaves some slack over the ten
  // forward steps required below. The streamed counts are read only if the wait fails, so they
  // show where each layer stopped.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [rid, size] : sizes) {
      if (call.receiver->screen->layer(rid).frames < 15) return false;
    }
    return true;
  }, 60s)) << "frames per layer: q " << call.receiver->screen->layer("q").frames << ", h "
           << call.receiver->screen->layer("h").frames << ", f " << call.receiver->screen->layer("f").frames;
  for (const auto& [rid, size] : sizes) {
    const auto layer = call.receiver->screen->layer(rid);
    EXPECT_EQ(layer.width, size.first) << rid;
    EXPECT_EQ(layer.height, size.second) << rid;
    EXPECT_GE(layer.forwardSteps, 10) << rid;
    // With integer counts the allowance is coarse: 10 to 19 forward steps permit no other step, 20
    // to 39 permit one.
    EXPECT_LE(layer.otherSteps, layer.forwardSteps / 20) << rid;
  }
  auto sent = transceiver->sender()->layers();
  // Asserted, not expected, because the lines below index into the list. The order is q, h, f, so
  // index 1 is "h" and index 2 the top layer.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].rid, "h");
  EXPECT_EQ(sent[1].frameWidth, 160);
  EXPECT_GT(sent[2].framesEncoded, 0u);

  // Pausing "h" stops that layer alone.
  auto parameters = transceiver->sender()->parameters();
  // Encodings stand in the same order as the layers. The edited object is kept and handed in again
  // for the resume, with just this flag changed back.
  parameters.encodings[1].isActive = false;
  transceiver->sender()->setParameters(parameters);
  EXPECT_FALSE(transceiver->sender()->layers()[1].isActive);
  // Frames already encoded may still arrive: count from when q has moved on.
  const int qAtPause = call.receiver->screen->layer("q").frames;
  ASSERT_TRUE(eventually([&] { return call.receiver->screen->layer("q").frames >= qAtPause + 3; }, 20s));
  // Taken after q has moved on by three frames, so late "h" frames are already in hPaused and the
  // equality check further down can be exact.
  const int hPaused = call.receiver->screen->layer("h").frames;
  const int qPaused = call.receiver->screen->layer("q").frames;
  const int fPaused = call.receiver->screen->layer("f").frames;
  // Twenty more frames on both neighbours show that they kept running, and give a layer that had
  // not really stopped the time to show itself.
  ASSERT_TRUE(eventually([&] {
    return call.receiver->screen->layer("q").frames >= qPaused + 20 &&
           call.receiver->screen->layer("f").frames >= fPaused + 20;
  }, 30s));
  EXPECT_EQ(call.receiver->screen->layer("h").frames, hPaused);

  // Resumed, it comes back with a keyframe.
  const std::uint64_t hKeys = call.received("h").keyFramesReceived;
  parameters.encodings[1].isActive = true;
  transceiver->sender()->setParameters(parameters);
  // Both conditions matter: the keyframe shows that the stream restarted, the frames beyond
  // hPaused + 5 that decoded pictures reach the screen again.
  ASSERT_TRUE(eventually([&] {
    return call.received("h").keyFramesReceived > hKeys && call.receiver->screen->layer("h").frames > hPaused + 5;
  }, 30s));

  // A keyframe asked for on the top layer arrives there. Encoders make
  // one only every 3000 frames on their own.
  const std::uint64_t fKeys = call.received("f").keyFramesReceived;
  ASSERT_TRUE(call.receiver->receiver()->requestKeyFrame(std::string("f")));
  ASSERT_TRUE(eventually([&] { return call.received("f").keyFramesReceived > fKeys; }, 30s));
  // The return value tells whether the rid is known: true for "f" above, false for a name that was
  // not negotiated.
  EXPECT_FALSE(call.receiver->receiver()->requestKeyFrame(std::string("nope")));

  // Every layer asked at once by one peer (one RTCP packet, microseconds
  // apart) makes a keyframe on each: none is lost to a per-peer throttle.
  std::map<std::string, std::uint64_t> keysBefore;
  for (const auto& [rid, size] : sizes) keysBefore[rid] = call.received(rid).keyFramesReceived;
  // The sender's request counters are compared as well as the receiver's keyframes, so a keyframe
  // that came for another reason cannot hide a request that was lost.
  const auto requestsBefore = transceiver->sender()->layers();
  ASSERT_TRUE(call.receiver->receiver()->requestKeyFrame());
  ASSERT_TRUE(eventually([&] {
    for (const auto& [rid, size] : sizes) {
      if (call.received(rid).keyFramesReceived <= keysBefore[rid]) return false;
    }
    return true;
  }, 30s)) << "keyframes q " << call.received("q").keyFramesReceived << ", h " << call.received("h").keyFramesReceived
           << ", f " << call.received("f").keyFramesReceived;
  const auto requestsAfter = transceiver->sender()->layers();
  // The two snapshots are paired by index, which relies on the layers keeping their order between
  // calls.
  for (std::size_t i = 0; i < requestsAfter.size(); ++i) {
    EXPECT_GT(requestsAfter[i].keyFrameRequests, requestsBefore[i].keyFrameRequests) << requestsAfter[i].rid;
  }
}

// The sender's bookkeeping: layer sizes follow the upright source and its
// adapted format, and each frame handed in is either encoded or counted as
// dropped on every layer, also when frames come faster than the encoders.
TEST(GstVideoTest, LayersFollowTheSourceAndEveryFrameIsEncodedOrCountedAsDropped) {
  // startFeeding is not called here. Frames enter through `push` alone, so `counter` is the exact
  // number of frames handed to the source.
  VideoCall call;
  auto transceiver = call.sendThreeLayers();
  ASSERT_TRUE(transceiver);
  call.negotiate();
  auto source = call.source;
  std::uint32_t counter = 0;
  auto push = [&](int width, int height, VideoRotation rotation, int count) {
    for (int i = 0; i < count; ++i) {
      rtc::VideoFrame frame;
      // The counter has two uses: it is drawn into the picture, where its low 8 bits show, and it
      // is the total the accounting must reach.
      frame.buffer = std::make_shared<rtc::PixelBufferWrapper>(test::patternFrame(width, height, counter++));
      frame.rotation = rotation;
      frame.timeStampNs = VideoCapturer::createTimeStampNs();
      source->capturerDidCaptureVideoFrame(nullptr, frame);
    }
  };
  // Expects sizes from the smallest layer up and no more entries than there are layers. Width and
  // height are compared within one snapshot, so a half-finished change cannot pass.
  auto sizesAre = [&](std::vector<std::pair<int, int>> sizes) {
    return eventually([&] {
      auto layers = transceiver->sender()->layers();
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (layers[i].frameWidth != sizes[i].first || layers[i].frameHeight != sizes[i].second) return false;
      }
      return true;
    }, 20s);
  };
  // An adapt size of 0 by 0 leaves the source at full size. The expected sizes are in the order q,
  // h, f.
  struct Case {
    const char* name;
    int width;
    int height;
    VideoRotation rotation;
    int adaptWidth;
    int adaptHeight;
    std::vector<std::pair<int, int>> sizes;
  };
  // Sizes are lowered to even here too. Adapted to 160x90, the quarter layer is 40x22 (from 22.5)
  // and the half layer 80x44 (from 45). Turned by 90 degrees, 320x180 counts as 180x320, so its
  // quarter is 44x80.
  const std::vector<Case> cases = {
      {"as captured", 320, 180, VideoRotation::_0, 0, 0, {{80, 44}, {160, 90}, {320, 180}}},
      {"turned upright", 320, 180, VideoRotation::_90, 0, 0, {{44, 80}, {90, 160}, {180, 320}}},
      {"adapted down", 320, 180, VideoRotation::_0, 160, 90, {{40, 22}, {80, 44}, {160, 90}}},
      {"adapted box either way round", 320, 180, VideoRotation::_0, 90, 160, {{40, 22}, {80, 44}, {160, 90}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The format has to be set before the push, since it applies to the frames that follow. A
    // failed case does not end the loop, and the trace names it.
    source->adaptOutputFormat(c.adaptWidth, c.adaptHeight, 0);
    push(c.width, c.height, c.rotation, 2);
    EXPECT_TRUE(sizesAre(c.sizes));
  }
  // Lifts the last case's box, so that the burst below reaches the layers at its full 1280x720.
  source->adaptOutputFormat(0, 0, 0);

  auto accounted = [&] {
    std::vector<std::uint64_t> total;
    for (const auto& layer : transceiver->sender()->layers()) total.push_back(layer.framesEncoded + layer.framesDropped);
    return total;
  };
  // Compares for equality, so a frame counted twice on a layer fails like a lost one. `counter` is
  // captured by reference: the first wait expects 4 cases of 2 frames, 8 in all, the second 8 + 40
  // = 48.
  auto everyFrameAccounted = [&] {
    return eventually([&] {
      auto now = accounted();
      return std::all_of(now.begin(), now.end(), [&](auto n) { return n == counter; });
    }, 60s);
  };
  // Waits for the earlier frames to settle before droppedBefore is read; otherwise their drops
  // could be taken for the burst's.
  ASSERT_TRUE(everyFrameAccounted());
  const auto droppedBefore = transceiver->sender()->layers()[2].framesDropped;
  // A burst far faster than 720p can be encoded.
  push(1280, 720, VideoRotation::_0, 40);
  ASSERT_TRUE(everyFrameAccounted()) << "layer 0 accounted for " << accounted()[0] << " of " << counter;
  EXPECT_GT(transceiver->sender()->layers()[2].framesDropped, droppedBefore);

  // Its encoders run: a later codec preference cannot change their codec,
  // so the next offer keeps it.
  for (const auto& other : factory().videoSenderCapabilities().codecs) {
    if (other.name == "VP8") continue;
    transceiver->setCodecPreferences({other});
    auto next = test::await([&](auto done) { call.sender->pc->offerForConstraints({}, done); });
    // The leading space and the slash enclose the codec name as it stands in an rtpmap line, so a
    // longer name that merely ends in it does not match.
    EXPECT_NE(next.sdp.find(" VP8/90000"), std::string::npos);
    EXPECT_EQ(next.sdp.find(" " + other.name + "/90000"), std::string::npos) << other.name;
  }
}

// Each codec gets its own call because the preference has to be set before the first negotiation.
// A fatal check ends the whole test, so codecs later in the list are then not tried.
TEST(GstVideoTest, EveryOfferedCodecDeliversDecodedFrames) {
  for (const auto& codec : factory().videoSenderCapabilities().codecs) {
    SCOPED_TRACE(codec.name);
    VideoCall call;
    rtc::RtpTransceiverInit send;
    send.direction = rtc::RtpTransceiverDirection::sendOnly;
    auto transceiver = call.sender->pc->addTransceiverWithTrack(call.track, send);
    ASSERT_TRUE(transceiver);
    transceiver->setCodecPreferences({codec});
    call.negotiate();
    auto offer = call.sender->pc->localDescription();
    ASSERT_TRUE(offer);
    EXPECT_NE(offer->sdp.find(" " + codec.name + "/90000"), std::string::npos) << offer->sdp;
    call.startFeeding();
    // No send encodings were given, so there is one layer and its rid is empty.
    ASSERT_TRUE(eventually([&] { return call.receiver->screen->layer("").forwardSteps >= 10; }, 60s))
        << "frames: " << call.receiver->screen->layer("").frames;
    const auto layer = call.receiver->screen->layer("");
    EXPECT_EQ(layer.width, kWidth);
    EXPECT_EQ(layer.height, kHeight);
    EXPECT_LE(layer.otherSteps, layer.forwardSteps / 20);
  }
}

}  // namespace
}  // namespace zentrel
