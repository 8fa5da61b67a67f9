/*
 * Sends a counted test pattern from one connection to another in the same process and records what
 * arrives for each rid. A feeder thread hands frames to the capturer, whose source feeds the
 * sender's track; the receiving side attaches its screen to the incoming track, and tests poll
 * that screen from their own thread. Add the transceivers first, then negotiate, then start
 * feeding. Destruction ends the feeder before it closes the connections.
 */
#pragma once

// Two real webrtcbin connections on loopback with a video track between
// them, for the engine's media tests and the statistics fixture capture.

#include "common/test_support.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "engine_test_support.h"
#include "video/buffer_capturer_impl.h"
#include "video_pattern.h"

#include <zentrel/buffer_capturer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace zentrel::test {

using namespace std::chrono_literals;

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 180;

inline rtc::PeerConnectionFactory& factory() {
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
    // The first frame of a rid creates its entry.
    Layer& layer = layers_[frame.rid];
    ++layer.frames;
    layer.width = frame.width();
    layer.height = frame.height();
    auto counter = patternCounter(*frame.buffer);
    if (counter && layer.lastCounter) {
      // The difference is taken modulo 256, so a wrap still counts as forward: from 250 to 3 is a
      // step of 9. Going back from 10 to 8 gives 254 and lands in otherSteps. A repeated counter,
      // step 0, is counted in neither.
      const std::uint32_t step = (*counter - *layer.lastCounter) & 0xff;
      if (step >= 1 && step <= 32) {
        ++layer.forwardSteps;
      } else if (step != 0) {
        ++layer.otherSteps;
      }
    }
    // A frame whose counter cannot be read keeps the old value, so the next readable frame is
    // compared with the last readable one.
    if (counter) layer.lastCounter = counter;
  }

  // Returns a copy made under the lock. An unknown rid gives an empty layer with 0 frames, so
  // tests can poll before the first frame.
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
    // A failed ASSERT returns from this callback, so receiver_ stays null and the screen is not
    // attached.
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0]->videoTracks().size(), 1u);
    EXPECT_EQ(streams[0]->videoTracks()[0], receiver->track());
    // Attached before the receiver is stored: whoever gets a non-null receiver() can count on the
    // screen being in place.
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

inline std::vector<rtc::RtpEncodingParameters> threeLayers() {
  std::vector<rtc::RtpEncodingParameters> layers(3);
  const char* rids[] = {"q", "h", "f"};
  // Divisors of the 320x180 picture: q is 80x45, h is 160x90 and f keeps the full size.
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
  // Declared before the track and the capturer, since members are initialised in this order and
  // both are built from the source.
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
    // The feeder uses the capturer, so it must have ended before stopCapture. It is not joinable
    // if startFeeding was never called.
    if (feeder.joinable()) feeder.join();
    capturer->stopCapture();
    sender->pc->close();
    receiver->pc->close();
    runBlocking(rtc::EngineQueue::shared().drain());
  }

  // The qualified name is needed: inside the struct, plain negotiate would find this member.
  void negotiate() { test::negotiate(*sender->pc, *receiver->pc); }

  void startFeeding() {
    capturer->startCapture();
    // Call startFeeding only once per call object: assigning to a thread that is still joinable
    // ends the program.
    feeder = std::thread([this] {
      // The capturer's pace: this thread is the camera, not a wait.
      std::uint32_t counter = 0;
      while (feeding) {
        capturer->capture(patternFrame(kWidth, kHeight, counter++));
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

  /// The receiving side's transceiver for those three layers; before
  /// negotiating.
  std::shared_ptr<rtc::RtpTransceiver> receiveThreeLayers() {
    rtc::RtpTransceiverInit receive;
    receive.direction = rtc::RtpTransceiverDirection::recvOnly;
    // The same rids as on the sending side, although this transceiver only receives.
    receive.sendEncodings = threeLayers();
    return receiver->pc->addTransceiver(rtc::MediaType::video, receive);
  }

  /// Whether every layer of three has rendered at least `frames` frames.
  bool everyLayerRendered(int frames) {
    for (const char* rid : {"q", "h", "f"}) {
      if (receiver->screen->layer(rid).frames < frames) return false;
    }
    return true;
  }

  // The receiver's own account of a layer, not the screen's; a default-constructed one while there
  // is no receiver or no such rid.
  rtc::ReceivedLayer received(const std::string& rid) {
    auto r = receiver->receiver();
    if (!r) return {};
    for (const auto& layer : r->layers()) {
      if (layer.rid == rid) return layer;
    }
    return {};
  }
};

}  // namespace zentrel::test
