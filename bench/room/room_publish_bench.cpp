// Prints the time from a video publish to the server's first keyframe of
// that track (median of 10 rounds against the in-process local server),
// next to the same time without the room layer, measured in the same run:
// a bare publisher connection of the engine (signal client, transport,
// transceiver and negotiation), from adding the transceiver to the first
// keyframe.
//
// One room stays connected; each round publishes a new 640x360 camera
// track of one layer (on both sides, so that the encoders do the same work)
// whose frames already flow, waits for the keyframe and unpublishes it. The
// bare client likewise keeps one publisher connection. The first round also
// sets that connection up; the median is of renegotiations on a connected
// publisher. With --room-per-round every round uses a new room (and a new
// bare client), so the connection set-up is in every round.
#include <zentrel/buffer_capturer.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/room.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "common/ignored_events.h"
#include "bench_server.h"
#include "room_bench_support.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "signal/signal_client_delegate.h"
#include "support/task.h"
#include "video/buffer_capturer_impl.h"

namespace {

using boost::asio::awaitable;
using zentrel::bench::Clock;
using zentrel::bench::median;
using zentrel::bench::runBlocking;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
constexpr int kRounds = 10;
constexpr auto kRoundLimit = std::chrono::seconds(30);
const std::string kRoom = "bench-publish";

// A moving grey ramp: enough motion that the encoder has work to do.
std::shared_ptr<zentrel::PixelBuffer> frame(std::uint32_t number) {
  auto buffer = zentrel::PixelBuffer::create(kWidth, kHeight, zentrel::PixelBuffer::Initialization::uninitialized);
  auto pixels = buffer->lockForWriting();
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow();
    for (int x = 0; x < kWidth; ++x) {
      const auto value = static_cast<std::uint8_t>((x + y + static_cast<int>(number) * 4) % 256);
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

// Feeds frames at kFps for as long as it lives: this thread is the camera.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<zentrel::BufferCapturer> capturer) : capturer_(std::move(capturer)) {
    thread_ = std::thread([this] {
      std::uint32_t number = 0;
      auto next = Clock::now();
      while (feeding_) {
        capturer_->capture(frame(number++));
        next += std::chrono::microseconds(1'000'000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feeder() {
    feeding_ = false;
    thread_.join();
  }
  // Until the capturer has processed a frame, so that a publish sees its size.
  bool waitForFirstFrame() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!capturer_->dimensions()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::shared_ptr<zentrel::BufferCapturer> capturer_;
  std::atomic<bool> feeding_{true};
  std::thread thread_;
};

// Milliseconds from `start` until the server reports a keyframe of the
// track; none past the round's limit.
std::optional<double> untilKeyFrame(const zentrel::server::Server& server, const std::string& identity,
                                    const std::string& sid, Clock::time_point start) {
  return zentrel::bench::untilKeyFrame(server, kRoom, identity, sid, start, kRoundLimit);
}

// -- through the room ------------------------------------------------------------

std::vector<double> measureRoom(const zentrel::server::Server& server, bool oneRoom, int& failures) {
  std::vector<double> millis;
  std::shared_ptr<zentrel::Room> room;
  for (int i = 0; i < kRounds; ++i) {
    const std::string identity = oneRoom ? "room-publisher" : "room-publisher-" + std::to_string(i);
    if (!room) {
      room = zentrel::Room::create();
      room->connect(server.url(), server.mintToken(identity, kRoom));
    }
    auto track = zentrel::LocalVideoTrack::createBufferTrack("camera", zentrel::TrackSource::camera,
                                                             {{kWidth, kHeight}, kFps});
    Feeder feeder(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()));
    if (!feeder.waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");

    const auto start = Clock::now();
    zentrel::VideoPublishOptions options;
    options.simulcast = false;
    auto publication = room->localParticipant()->publishVideoTrack(track, options);
    const auto ms = untilKeyFrame(server, identity, publication->sid().stringValue(), start);
    if (ms) {
      millis.push_back(*ms);
    } else {
      ++failures;
      std::printf("room_publish: room round %d: no keyframe within %lld s\n", i + 1,
                  static_cast<long long>(kRoundLimit.count()));
    }
    room->localParticipant()->unpublish(publication);
    if (!oneRoom) {
      room->disconnect();
      room.reset();
    }
  }
  if (room) room->disconnect();
  return millis;
}

// -- without the room: the engine's publisher connection -------------------------

// The glue a room would be: answers and candidates between the signal
// client and the publisher connection. Subscriber offers go unanswered;
// nothing is received.
class BarePublisher : public zentrel::test::IgnoredSignalEvents, public zentrel::test::IgnoredTransportEvents {
 public:
  static std::shared_ptr<BarePublisher> connect(const zentrel::server::Server& server, const std::string& identity) {
    auto self = std::make_shared<BarePublisher>();
    self->client_->setDelegate(self);
    runBlocking(self->client_->connect(server.url(), server.mintToken(identity, kRoom)));
    runBlocking(self->client_->resumeQueues());
    self->transport_ = runBlocking(
        zentrel::Transport::create(zentrel::rtc::Configuration{}, zentrel::proto::PUBLISHER, false, self));
    std::weak_ptr<zentrel::SignalClient> weak = self->client_;
    self->transport_->setOnOffer([weak](zentrel::SessionDescription offer) -> awaitable<void> {
      if (auto client = weak.lock()) co_await client->sendOffer(std::move(offer));
    });
    return self;
  }

  void close() {
    runBlocking(transport_->close());
    client_->cleanUp();
    runBlocking(zentrel::rtc::EngineQueue::shared().drain());
  }

  // Asks the server for a video track of one layer; returns its sid.
  std::string addTrack(const std::string& cid) {
    auto populate = [](zentrel::proto::AddTrackRequest& request) {
      request.set_width(kWidth);
      request.set_height(kHeight);
      return 0;
    };
    auto added = client_->sendAddTrack<int>(cid, "camera", zentrel::proto::VIDEO, zentrel::proto::CAMERA,
                                            zentrel::proto::Encryption::NONE, populate);
    return runBlocking(std::move(added)).first.sid();
  }

  std::shared_ptr<zentrel::rtc::RtpTransceiver> addTransceiver(std::shared_ptr<zentrel::rtc::VideoTrack> track) {
    zentrel::rtc::RtpTransceiverInit init;
    init.direction = zentrel::rtc::RtpTransceiverDirection::sendOnly;
    init.sendEncodings.resize(1);
    return transport_->peerConnection()->addTransceiverWithTrack(std::move(track), init);
  }

  void negotiate() { runBlocking(transport_->createAndSendOffer()); }
  const std::shared_ptr<zentrel::Transport>& transport() const { return transport_; }

  awaitable<void> signalClientDidReceiveAnswer(zentrel::SignalClient&, zentrel::SessionDescription answer) override {
    if (transport_) co_await transport_->setRemoteDescription(std::move(answer));
  }
  awaitable<void> signalClientDidReceiveIceCandidateTarget(zentrel::SignalClient&, zentrel::IceCandidate candidate,
                                                           zentrel::proto::SignalTarget target) override {
    if (transport_ && target == zentrel::proto::PUBLISHER) co_await transport_->addIceCandidate(std::move(candidate));
  }
  void transportDidGenerateIceCandidate(const std::shared_ptr<zentrel::Transport>&,
                                        const zentrel::IceCandidate& candidate) override {
    zentrel::spawnTask(client_->sendCandidate(candidate, zentrel::proto::PUBLISHER));
  }

 private:
  std::shared_ptr<zentrel::SignalClient> client_ = zentrel::SignalClient::create();
  std::shared_ptr<zentrel::Transport> transport_;
};

std::vector<double> measureBare(const zentrel::server::Server& server, bool oneRoom, int& failures) {
  auto& factory = zentrel::rtc::PeerConnectionFactory::shared();
  std::vector<double> millis;
  std::shared_ptr<BarePublisher> publisher;
  for (int i = 0; i < kRounds; ++i) {
    const std::string identity = oneRoom ? "bare-publisher" : "bare-publisher-" + std::to_string(i);
    if (!publisher) publisher = BarePublisher::connect(server, identity);
    auto source = factory.videoSource(false);
    auto capturer = zentrel::BufferCapturer::Impl::create(source, {{kWidth, kHeight}, kFps});
    capturer->startCapture();
    std::optional<double> ms;
    std::shared_ptr<zentrel::rtc::RtpTransceiver> transceiver;
    {
      Feeder feeder(capturer);
      if (!feeder.waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");
      const std::string cid = "bare-camera-" + std::to_string(i);
      auto track = factory.videoTrack(source, cid);
      const std::string sid = publisher->addTrack(cid);

      const auto start = Clock::now();
      transceiver = publisher->addTransceiver(track);
      if (!transceiver) throw std::runtime_error("the engine refused the transceiver");
      publisher->negotiate();
      ms = untilKeyFrame(server, identity, sid, start);
    }
    capturer->stopCapture();
    if (ms) {
      millis.push_back(*ms);
    } else {
      ++failures;
      std::printf("room_publish: bare round %d: no keyframe within %lld s\n", i + 1,
                  static_cast<long long>(kRoundLimit.count()));
    }
    if (oneRoom) {
      publisher->transport()->peerConnection()->removeTrack(transceiver->sender());
      publisher->negotiate();
    } else {
      publisher->close();
      publisher.reset();
    }
  }
  if (publisher) publisher->close();
  return millis;
}

void print(const char* what, const std::vector<double>& millis, int failures) {
  if (millis.empty()) {
    std::printf("room_publish: %s: no round reached a keyframe (%d failed)\n", what, failures);
    return;
  }
  std::printf("room_publish: %s: median %.1f ms, min %.1f ms, max %.1f ms (%zu rounds", what, median(millis),
              *std::min_element(millis.begin(), millis.end()), *std::max_element(millis.begin(), millis.end()),
              millis.size());
  if (failures) std::printf(", %d without a keyframe", failures);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool roomPerRound = argc > 1 && std::strcmp(argv[1], "--room-per-round") == 0;
  if (argc > 1 && !roomPerRound) {
    std::fprintf(stderr, "usage: %s [--room-per-round]\n", argv[0]);
    return 2;
  }
  const bool oneRoom = !roomPerRound;
  auto server = zentrel::bench::startBenchServer();

  int roomFailures = 0;
  int bareFailures = 0;
  const auto viaRoom = measureRoom(*server, oneRoom, roomFailures);
  print("publish to the server's first keyframe, through the room", viaRoom, roomFailures);
  const auto bare = measureBare(*server, oneRoom, bareFailures);
  print("transceiver to the server's first keyframe, bare engine publisher", bare, bareFailures);

  const std::string mode = oneRoom ? ", one room" : ", a room per round";
  zentrel::bench::reportResult(
      "room_publish", {"publish to the server's first keyframe, median" + mode, median(viaRoom), "ms"},
      zentrel::bench::Measure{"bare engine publisher, transceiver to first keyframe, median" + mode, median(bare),
                              "ms"});
  server->stop();
  return roomFailures || bareFailures ? 1 : 0;
}
