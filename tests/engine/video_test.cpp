#include "engine/peer_connection_factory.h"

#include "common/test_support.h"
#include "engine/engine_queue.h"
#include "engine_test_support.h"
#include "video/buffer_capturer_impl.h"
#include "video_pattern.h"

#include <zentrel/buffer_capturer.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr int kWidth = 320;
constexpr int kHeight = 180;

rtc::PeerConnectionFactory& factory() {
  auto& shared = rtc::PeerConnectionFactory::shared();
  shared.setAllowedLocalAddresses({"127.0.0.1"});
  return shared;
}

// What one receiving side saw, per rid.
class Screen : public rtc::VideoRenderer {
 public:
  struct Layer {
    int frames = 0;
    int width = 0;
    int height = 0;
    int forwardSteps = 0;  // counter went up by 1..32 since the previous frame
    int otherSteps = 0;
    std::optional<std::uint32_t> lastCounter;
  };

  void renderFrame(const rtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Layer& layer = layers_[frame.rid];
    ++layer.frames;
    layer.width = frame.width();
    layer.height = frame.height();
    auto counter = test::patternCounter(*frame.buffer);
    if (counter && layer.lastCounter) {
      const std::uint32_t step = (*counter - *layer.lastCounter) & 0xff;
      if (step >= 1 && step <= 32) {
        ++layer.forwardSteps;
      } else if (step != 0) {
        ++layer.otherSteps;
      }
    }
    if (counter) layer.lastCounter = counter;
  }

  Layer layer(const std::string& rid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_[rid];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Layer> layers_;
};

class Side : public rtc::PeerConnectionDelegate {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  std::weak_ptr<rtc::PeerConnection> peer;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidAddReceiverStreams(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<rtc::MediaStream>> streams) override {
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0]->videoTracks().size(), 1u);
    EXPECT_EQ(streams[0]->videoTracks()[0], receiver->track());
    streams[0]->videoTracks()[0]->addRenderer(screen);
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

std::vector<rtc::RtpEncodingParameters> threeLayers() {
  std::vector<rtc::RtpEncodingParameters> layers(3);
  const char* rids[] = {"q", "h", "f"};
  const double scales[] = {4, 2, 1};
  for (int i = 0; i < 3; ++i) {
    layers[i].rid = rids[i];
    layers[i].scaleResolutionDownBy = scales[i];
  }
  return layers;
}

// A sender and a receiver connection, and a capturer drawing the counted
// pattern at 15 fps into the sender's track.
struct VideoCall {
  std::shared_ptr<Side> sender = std::make_shared<Side>();
  std::shared_ptr<Side> receiver = std::make_shared<Side>();
  std::shared_ptr<rtc::VideoSource> source = factory().videoSource(false);
  std::shared_ptr<rtc::VideoTrack> track = factory().videoTrack(source, "camera");
  std::shared_ptr<BufferCapturer> capturer = BufferCapturer::Impl::create(source, {});
  std::atomic<bool> feeding{true};
  std::thread feeder;

  VideoCall() {
    sender->pc = factory().peerConnection(rtc::Configuration{}, {}, sender);
    receiver->pc = factory().peerConnection(rtc::Configuration{}, {}, receiver);
    sender->peer = receiver->pc;
    receiver->peer = sender->pc;
  }
  ~VideoCall() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
    capturer->stopCapture();
    sender->pc->close();
    receiver->pc->close();
    test::runBlocking(rtc::EngineQueue::shared().drain());
  }

  void negotiate() { test::negotiate(*sender->pc, *receiver->pc); }

  void startFeeding() {
    capturer->startCapture();
    feeder = std::thread([this] {
      // The capturer's pace: this thread is the camera, not a wait.
      std::uint32_t counter = 0;
      while (feeding) {
        capturer->capture(test::patternFrame(kWidth, kHeight, counter++));
        std::this_thread::sleep_for(66ms);
      }
    });
  }

  std::shared_ptr<rtc::RtpTransceiver> sendThreeLayers() {
    rtc::RtpTransceiverInit send;
    send.direction = rtc::RtpTransceiverDirection::sendOnly;
    send.sendEncodings = threeLayers();
    return sender->pc->addTransceiverWithTrack(track, send);
  }

  rtc::ReceivedLayer received(const std::string& rid) {
    auto r = receiver->receiver();
    if (!r) return {};
    for (const auto& layer : r->layers()) {
      if (layer.rid == rid) return layer;
    }
    return {};
  }
};


TEST(GstVideoTest, ThreeVp8LayersArriveAndEachCanBePausedResumedAndAskedForAKeyframe) {
  VideoCall call;
  auto transceiver = call.sendThreeLayers();
  ASSERT_TRUE(transceiver);
  EXPECT_EQ(transceiver->sender()->track(), call.track);
  rtc::RtpTransceiverInit receive;
  receive.direction = rtc::RtpTransceiverDirection::recvOnly;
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
  const std::map<std::string, std::pair<int, int>> sizes = {{"q", {80, 44}}, {"h", {160, 90}}, {"f", {320, 180}}};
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
    EXPECT_LE(layer.otherSteps, layer.forwardSteps / 20) << rid;
  }
  auto sent = transceiver->sender()->layers();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].rid, "h");
  EXPECT_EQ(sent[1].frameWidth, 160);
  EXPECT_GT(sent[2].framesEncoded, 0u);

  // Pausing "h" stops that layer alone.
  auto parameters = transceiver->sender()->parameters();
  parameters.encodings[1].isActive = false;
  transceiver->sender()->setParameters(parameters);
  EXPECT_FALSE(transceiver->sender()->layers()[1].isActive);
  // Frames already encoded may still arrive: count from when q has moved on.
  const int qAtPause = call.receiver->screen->layer("q").frames;
  ASSERT_TRUE(eventually([&] { return call.receiver->screen->layer("q").frames >= qAtPause + 3; }, 20s));
  const int hPaused = call.receiver->screen->layer("h").frames;
  const int qPaused = call.receiver->screen->layer("q").frames;
  const int fPaused = call.receiver->screen->layer("f").frames;
  ASSERT_TRUE(eventually([&] {
    return call.receiver->screen->layer("q").frames >= qPaused + 20 &&
           call.receiver->screen->layer("f").frames >= fPaused + 20;
  }, 30s));
  EXPECT_EQ(call.receiver->screen->layer("h").frames, hPaused);

  // Resumed, it comes back with a keyframe.
  const std::uint64_t hKeys = call.received("h").keyFramesReceived;
  parameters.encodings[1].isActive = true;
  transceiver->sender()->setParameters(parameters);
  ASSERT_TRUE(eventually([&] {
    return call.received("h").keyFramesReceived > hKeys && call.receiver->screen->layer("h").frames > hPaused + 5;
  }, 30s));

  // A keyframe asked for on the top layer arrives there. Encoders make
  // one only every 3000 frames on their own.
  const std::uint64_t fKeys = call.received("f").keyFramesReceived;
  ASSERT_TRUE(call.receiver->receiver()->requestKeyFrame(std::string("f")));
  ASSERT_TRUE(eventually([&] { return call.received("f").keyFramesReceived > fKeys; }, 30s));
  EXPECT_FALSE(call.receiver->receiver()->requestKeyFrame(std::string("nope")));
}

// The sender's bookkeeping: layer sizes follow the upright source and its
// adapted format, and each frame handed in is either encoded or counted as
// dropped on every layer, also when frames come faster than the encoders.
TEST(GstVideoTest, LayersFollowTheSourceAndEveryFrameIsEncodedOrCountedAsDropped) {
  VideoCall call;
  auto transceiver = call.sendThreeLayers();
  ASSERT_TRUE(transceiver);
  call.negotiate();
  auto source = call.source;
  std::uint32_t counter = 0;
  auto push = [&](int width, int height, VideoRotation rotation, int count) {
    for (int i = 0; i < count; ++i) {
      rtc::VideoFrame frame;
      frame.buffer = std::make_shared<rtc::PixelBufferWrapper>(test::patternFrame(width, height, counter++));
      frame.rotation = rotation;
      frame.timeStampNs = VideoCapturer::createTimeStampNs();
      source->capturerDidCaptureVideoFrame(nullptr, frame);
    }
  };
  auto sizesAre = [&](std::vector<std::pair<int, int>> sizes) {
    return eventually([&] {
      auto layers = transceiver->sender()->layers();
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (layers[i].frameWidth != sizes[i].first || layers[i].frameHeight != sizes[i].second) return false;
      }
      return true;
    }, 20s);
  };
  struct Case {
    const char* name;
    int width;
    int height;
    VideoRotation rotation;
    int adaptWidth;
    int adaptHeight;
    std::vector<std::pair<int, int>> sizes;
  };
  const std::vector<Case> cases = {
      {"as captured", 320, 180, VideoRotation::_0, 0, 0, {{80, 44}, {160, 90}, {320, 180}}},
      {"turned upright", 320, 180, VideoRotation::_90, 0, 0, {{44, 80}, {90, 160}, {180, 320}}},
      {"adapted down", 320, 180, VideoRotation::_0, 160, 90, {{40, 22}, {80, 44}, {160, 90}}},
      {"adapted box either way round", 320, 180, VideoRotation::_0, 90, 160, {{40, 22}, {80, 44}, {160, 90}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->adaptOutputFormat(c.adaptWidth, c.adaptHeight, 0);
    push(c.width, c.height, c.rotation, 2);
    EXPECT_TRUE(sizesAre(c.sizes));
  }
  source->adaptOutputFormat(0, 0, 0);

  auto accounted = [&] {
    std::vector<std::uint64_t> total;
    for (const auto& layer : transceiver->sender()->layers()) total.push_back(layer.framesEncoded + layer.framesDropped);
    return total;
  };
  auto everyFrameAccounted = [&] {
    return eventually([&] {
      auto now = accounted();
      return std::all_of(now.begin(), now.end(), [&](auto n) { return n == counter; });
    }, 60s);
  };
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
    EXPECT_NE(next.sdp.find(" VP8/90000"), std::string::npos);
    EXPECT_EQ(next.sdp.find(" " + other.name + "/90000"), std::string::npos) << other.name;
  }
}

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
