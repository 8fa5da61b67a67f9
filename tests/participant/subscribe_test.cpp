#include <zentrel/audio_manager.h>
#include <zentrel/audio_renderer.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/room_delegate.h>
#include <zentrel/video_frame.h>
#include <zentrel/video_publish_options.h>
#include <zentrel/video_renderer.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "engine/audio_device_module.h"
#include "engine/gst/gst_media_stream.h"
#include "engine/peer_connection_factory.h"
#include "participant/participant_impl.h"
#include "engine/tone_analyzer.h"
#include "participant/pattern_feeder.h"
#include "room/room_impl.h"
#include "support/impl_access.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
// Three simulcast layers start at 960 pixels on the longer side.
constexpr int kSimulcastWidth = 960;
constexpr int kSimulcastHeight = 540;
const std::string kRoom = "lobby";

// The counter `patternFrame` draws, read back from a decoded BGRA picture
// (modulo 256): eight bits as dark or light blocks along one row.
std::optional<std::uint32_t> counterOf(const PixelBuffer& buffer) {
  if (buffer.width() < 16 || buffer.height() < 6) return std::nullopt;
  auto pixels = buffer.lockForReading();
  const int y = buffer.height() / 6;
  std::uint32_t counter = 0;
  for (int bit = 7; bit >= 0; --bit) {
    const int x = (7 - bit) * buffer.width() / 8 + buffer.width() / 16;
    const std::uint8_t* p = pixels.baseAddress() + y * pixels.bytesPerRow() + 4 * x;
    const int luma = (p[0] + p[1] + p[2]) / 3;
    if (luma > 128) counter |= 1u << bit;
  }
  return counter;
}

// Decoded frames of one remote video track: how many, and their counters.
class FrameLog : public VideoRenderer {
 public:
  void renderFrame(const VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (const auto& buffer = frame.buffer) {
      if (auto counter = counterOf(*buffer)) counters_.push_back(*counter);
    }
  }
  std::size_t frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::uint32_t> counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t frames_ = 0;
  std::vector<std::uint32_t> counters_;
};

// Counters that go up frame after frame (modulo 256), over at least `count`
// frames: each frame newer than the last. A loaded encoder skips captured
// frames, so a step may be more than one.
bool increasing(const std::vector<std::uint32_t>& counters, std::size_t count) {
  if (counters.size() < count) return false;
  std::size_t rising = 0;
  for (std::size_t i = counters.size() - count + 1; i < counters.size(); ++i) {
    const std::uint32_t step = (counters[i] - counters[i - 1]) & 0xff;
    if (step >= 1 && step < 128) ++rising;
  }
  return rising == count - 1;
}

// The last counters a log holds, for a failure's message.
std::string lastCounters(const std::vector<std::uint32_t>& counters) {
  std::string text = std::to_string(counters.size()) + " counters, last:";
  for (std::size_t i = counters.size() > 12 ? counters.size() - 12 : 0; i < counters.size(); ++i) {
    text += " " + std::to_string(counters[i]);
  }
  return text;
}

// The room's playout mix, as the remote audio renderer hands it out.
class PlayoutSpectrum : public AudioRenderer {
 public:
  void renderPcmBuffer(const std::shared_ptr<AudioPCMBuffer>& buffer) override {
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer->data(0));
    if (!samples) return;
    std::vector<float> floats(buffer->frameLength());
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = samples[i] / 32768.0f;
    spectrum.add(floats.data(), floats.size());
  }
  test::Spectrum spectrum;
};

// A remote participant's track events, one line each.
class SubscriberLog : public ParticipantDelegate, public test::Lines {
 public:
  void remoteParticipantDidPublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                        const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("published " + publication->name());
  }
  void remoteParticipantDidUnpublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                          const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("unpublished " + publication->name());
  }
  void participantDidSubscribeTrack(const std::shared_ptr<RemoteParticipant>&,
                                    const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("subscribed " + publication->name());
  }
  void participantDidUnsubscribeTrack(const std::shared_ptr<RemoteParticipant>&,
                                      const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("unsubscribed " + publication->name());
  }
  void participantTrackPublicationDidUpdateIsMuted(const std::shared_ptr<Participant>&,
                                                   const std::shared_ptr<TrackPublication>& publication,
                                                   bool isMuted) override {
    add(std::string(isMuted ? "muted " : "unmuted ") + publication->name());
  }
};

// What a room's delegate hears of its participants' tracks and departures.
class RoomLog : public RoomDelegate, public test::Lines {
 public:
  void roomParticipantDidUnsubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                          const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("unsubscribed " + publication->name());
  }
  void roomRemoteParticipantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                              const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("unpublished " + publication->name());
  }
  void roomParticipantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>& participant) override {
    add("left " + (participant->identity() ? participant->identity()->stringValue() : std::string("?")));
  }
};

class SubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::VirtualAudioInput tone;
    tone.kind = rtc::VirtualAudioInput::Kind::tone;
    tone.frequency = 440;
    rtc::sharedAudioDeviceModule().setVirtualInput(tone);
    server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  }
  void TearDown() override {
    for (auto& room : rooms) room->disconnect();
    if (server) server->stop();
  }
  std::shared_ptr<Room> join(const std::string& identity, ConnectOptions connectOptions = {}) {
    auto room = Room::create();
    room->connect(server->url(), server->mintToken(identity, kRoom, std::chrono::hours(1)), connectOptions);
    rooms.push_back(room);
    return room;
  }
  // `observer`'s view of `identity`, once it is there.
  static std::shared_ptr<RemoteParticipant> remote(Room& observer, const std::string& identity) {
    std::shared_ptr<RemoteParticipant> found;
    eventually([&] {
      auto participants = observer.remoteParticipants();
      auto it = participants.find(ParticipantIdentity(identity));
      if (it != participants.end()) found = it->second;
      return found != nullptr;
    });
    return found;
  }
  static std::shared_ptr<RemoteTrackPublication> publicationNamed(const RemoteParticipant& participant,
                                                                  const std::string& name) {
    for (const auto& [sid, publication] : participant.trackPublications()) {
      if (publication->name() == name) return std::dynamic_pointer_cast<RemoteTrackPublication>(publication);
    }
    return nullptr;
  }
  // Renders the track of `name` once it is subscribed.
  static std::shared_ptr<FrameLog> render(const RemoteParticipant& participant, const std::string& name) {
    auto frames = std::make_shared<FrameLog>();
    std::shared_ptr<RemoteVideoTrack> track;
    EXPECT_TRUE(eventually(
        [&] {
          auto publication = publicationNamed(participant, name);
          track = publication ? std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track()) : nullptr;
          return track != nullptr;
        },
        30s));
    if (track) track->addVideoRenderer(frames);
    return frames;
  }

  std::unique_ptr<server::Server> server;
  std::vector<std::shared_ptr<Room>> rooms;
};

// A publishes a three-layer pattern with a frame counter and a tone: B
// decodes increasing counters and hears the tone. A's mute reaches B and
// stops the video; C, joining late, receives what A publishes; A's
// unpublish takes the publication away at B.
TEST_F(SubscribeTest, ReceivesAPublishersVideoAndAudioFollowsMuteAndUnpublishAndServesALateJoiner) {
  auto playout = std::make_shared<PlayoutSpectrum>();
  AudioManager::shared().addRemoteAudioRenderer(playout);
  auto alice = join("alice");
  auto bob = join("bob");
  auto aliceAtBob = remote(*bob, "alice");
  ASSERT_TRUE(aliceAtBob);
  auto log = std::make_shared<SubscriberLog>();
  aliceAtBob->addDelegate(log);

  auto camera = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
  PatternFeeder feeder(camera, kSimulcastWidth, kSimulcastHeight);
  auto video = alice->localParticipant()->publishVideoTrack(camera);
  auto microphone = LocalAudioTrack::createTrack("microphone");
  auto audio = alice->localParticipant()->publishAudioTrack(microphone);

  auto frames = render(*aliceAtBob, "camera");
  EXPECT_TRUE(eventually([&] { return increasing(frames->counters(), 10); }, 30s)) << lastCounters(frames->counters());
  EXPECT_TRUE(eventually([&] { return log->has("subscribed camera") && log->has("subscribed microphone"); }));
  EXPECT_TRUE(eventually([&] { return playout->spectrum.hasPeakAt(440); }, 30s));
  auto cameraAtBob = publicationNamed(*aliceAtBob, "camera");
  ASSERT_TRUE(cameraAtBob);
  EXPECT_EQ(cameraAtBob->subscriptionState(), SubscriptionState::subscribed);
  EXPECT_EQ(cameraAtBob->sid(), video->sid());

  // C joins late and still gets a picture: the server asks A for a keyframe.
  auto carol = join("carol");
  auto aliceAtCarol = remote(*carol, "alice");
  ASSERT_TRUE(aliceAtCarol);
  auto carolFrames = render(*aliceAtCarol, "camera");
  EXPECT_TRUE(eventually([&] { return increasing(carolFrames->counters(), 5); }, 30s))
      << lastCounters(carolFrames->counters());

  video->mute();
  EXPECT_TRUE(eventually([&] { return log->has("muted camera") && cameraAtBob->isMuted(); }));
  // The video stops: no frame for a second.
  EXPECT_TRUE(eventually(
      [&] {
        const auto before = frames->frames();
        std::this_thread::sleep_for(1s);
        return frames->frames() == before;
      },
      30s));

  alice->localParticipant()->unpublish(audio);
  EXPECT_TRUE(eventually([&] { return log->has("unpublished microphone"); }));
  EXPECT_FALSE(publicationNamed(*aliceAtBob, "microphone"));
  EXPECT_TRUE(publicationNamed(*aliceAtBob, "camera"));
  AudioManager::shared().removeRemoteAudioRenderer(playout);

  // A leaves while C receives her camera: C's room hears the track go, then
  // A leave, even though nothing but the room held A.
  auto carolLog = std::make_shared<RoomLog>();
  carol->addDelegate(carolLog);
  aliceAtCarol.reset();
  alice->disconnect();
  EXPECT_TRUE(eventually([&] { return carolLog->has("left alice"); }, 30s));
  auto heard = carolLog->get();
  std::erase_if(heard, [](const std::string& line) { return line.ends_with(" microphone"); });
  EXPECT_EQ(heard, (std::vector<std::string>{"unsubscribed camera", "unpublished camera", "left alice"}));
}

// With auto-subscribe off B receives nothing until it subscribes; after
// unsubscribing, a subscription to another track takes the freed m-line.
TEST_F(SubscribeTest, WithoutAutoSubscribeTracksComeOnlyWhenAskedAndReuseTheFreedLine) {
  auto alice = join("alice");
  ConnectOptions manual;
  manual.autoSubscribe = false;
  auto bob = join("bob", manual);
  auto aliceAtBob = remote(*bob, "alice");
  ASSERT_TRUE(aliceAtBob);
  auto log = std::make_shared<SubscriberLog>();
  aliceAtBob->addDelegate(log);

  auto camera = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
  PatternFeeder feeder(camera, kWidth, kHeight);
  auto screen = LocalVideoTrack::createBufferTrack("screen", TrackSource::screenShareVideo);
  PatternFeeder screenFeeder(screen, kWidth, kHeight);
  VideoPublishOptions single;
  single.simulcast = false;
  alice->localParticipant()->publishVideoTrack(camera, single);
  alice->localParticipant()->publishVideoTrack(screen, single);
  ASSERT_TRUE(eventually([&] { return log->has("published camera") && log->has("published screen"); }));
  auto cameraAtBob = publicationNamed(*aliceAtBob, "camera");
  auto screenAtBob = publicationNamed(*aliceAtBob, "screen");
  ASSERT_TRUE(cameraAtBob && screenAtBob);

  // Nothing arrives unasked: a subscription of the other track, made now,
  // comes through alone.
  EXPECT_EQ(cameraAtBob->subscriptionState(), SubscriptionState::unsubscribed);
  screenAtBob->setSubscribed(true);
  auto screenFrames = render(*aliceAtBob, "screen");
  EXPECT_TRUE(eventually([&] { return screenFrames->frames() > 5; }, 30s));
  EXPECT_FALSE(cameraAtBob->track());

  auto lines = [&] {
    auto description = ImplAccess::of(*bob).snapshot()->subscriber->remoteDescription();
    std::size_t count = 0;
    for (std::size_t at = 0; description && (at = description->sdp.find("\nm=", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  };
  const auto linesWithScreen = lines();

  screenAtBob->setSubscribed(false);
  EXPECT_TRUE(eventually([&] { return log->has("unsubscribed screen"); }));
  EXPECT_EQ(screenAtBob->subscriptionState(), SubscriptionState::unsubscribed);
  cameraAtBob->setSubscribed(true);
  auto cameraFrames = render(*aliceAtBob, "camera");
  EXPECT_TRUE(eventually([&] { return cameraFrames->frames() > 5; }, 30s));
  EXPECT_EQ(lines(), linesWithScreen);
  EXPECT_EQ(log->count("subscribed screen"), 1u);
}

// A track may reach the subscriber connection before the record that
// announces it: it is attached once the publication appears.
TEST_F(SubscribeTest, ATrackThatArrivesBeforeItsPublicationIsAttachedOnceItAppears) {
  test::LogCapture logs;
  auto alice = join("alice");
  auto bob = join("bob");
  auto aliceAtBob = remote(*bob, "alice");
  ASSERT_TRUE(aliceAtBob);
  auto log = std::make_shared<SubscriberLog>();
  aliceAtBob->addDelegate(log);

  auto& factory = rtc::PeerConnectionFactory::shared();
  auto early = factory.videoTrack(factory.videoSource(false), "early");
  const std::string streamId = aliceAtBob->sid()->stringValue() + "|TR_early";
  // As the subscriber connection reports a received track.
  auto subscriber = ImplAccess::of(*bob).snapshot()->subscriber;
  ASSERT_TRUE(subscriber);
  ImplAccess::of(*bob).transportDidAddTrackRtpReceiverStreams(
      subscriber, early, nullptr,
      {std::make_shared<rtc::gst::GstMediaStream>(streamId, std::vector<std::shared_ptr<rtc::VideoTrack>>{})});
  ASSERT_TRUE(eventually([&] { return logs.contains("Could not subscribe to mediaTrack TR_early"); }));

  // The record naming the track, as the server would send it next.
  auto info = *ImplAccess::of(*aliceAtBob).info();
  info.set_version(info.version() + 1);
  auto* track = info.add_tracks();
  track->set_sid("TR_early");
  track->set_type(proto::VIDEO);
  track->set_source(proto::CAMERA);
  track->set_name("early camera");
  proto::SignalResponse update;
  *update.mutable_update()->add_participants() = info;
  server->flood(kRoom, "bob", update, 1);

  EXPECT_TRUE(eventually([&] { return log->has("subscribed early camera"); }));
  auto publication = publicationNamed(*aliceAtBob, "early camera");
  ASSERT_TRUE(publication);
  EXPECT_TRUE(std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track()));
  EXPECT_FALSE(logs.contains("addSubscribedMediaTrack failed"));
}

}  // namespace
}  // namespace zentrel
