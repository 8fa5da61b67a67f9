#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "../engine/video_pattern.h"
#include "common/test_support.h"
#include "engine/audio_device_module.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "recording_signal_delegate.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "support/task.h"
#include "test_server.h"
#include "video/buffer_capturer_impl.h"

#include <zentrel/buffer_capturer.h>
#include <zentrel/errors.h>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;
using test::runBlocking;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
const std::string kRoom = "room";

rtc::PeerConnectionFactory& factory() { return rtc::PeerConnectionFactory::shared(); }

// What a publishing client hears from the server, and the glue that makes
// its publisher connection negotiate over the signal client.
class PublisherSignals : public test::RecordingSignalDelegate, public test::IgnoredTransportEvents {
 public:
  // Both references are weak, so this delegate doesn't keep alive the client and the transport
  // that it serves.
  std::weak_ptr<SignalClient> client;
  std::weak_ptr<Transport> transport;

  // An answer that comes when there is no publisher connection is dropped.
  awaitable<void> signalClientDidReceiveAnswer(SignalClient&, SessionDescription answer) override {
    if (auto t = transport.lock()) co_await t->setRemoteDescription(std::move(answer));
  }
  awaitable<void> signalClientDidReceiveIceCandidateTarget(SignalClient&, IceCandidate candidate,
                                                           proto::SignalTarget target) override {
    // Candidates meant for the subscriber connection are ignored, as this client has none.
    if (auto t = transport.lock(); t && target == proto::PUBLISHER) co_await t->addIceCandidate(std::move(candidate));
  }
  awaitable<void> signalClientDidUpdateRemoteMuteMuted(SignalClient&, std::string trackSid, bool muted) override {
    // The lock is held to the end of the coroutine, which is fine because nothing is awaited while
    // it is held.
    std::lock_guard<std::mutex> lock(mutex_);
    remoteMutes_.emplace_back(std::move(trackSid), muted);
    co_return;
  }
  awaitable<void> signalClientDidUnpublishLocalTrack(SignalClient&, proto::TrackUnpublishedResponse response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unpublished_.push_back(response.track_sid());
    co_return;
  }
  // This callback is an ordinary function and can't await, so the candidate is sent as a separate
  // task.
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>&, const IceCandidate& candidate) override {
    if (auto c = client.lock()) spawnTask(c->sendCandidate(candidate, proto::PUBLISHER));
  }

  // Returns a copy made under the lock, since the test thread reads while the signal client's
  // callbacks may be adding entries.
  std::vector<std::pair<std::string, bool>> remoteMutes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteMutes_;
  }
  std::vector<std::string> unpublished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unpublished_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> remoteMutes_;
  std::vector<std::string> unpublished_;
};

// A participant joined with the library's signal client and, when it
// publishes, an engine publisher connection of its own: the layers under
// the room, as a client drives them.
struct Client {
  std::shared_ptr<SignalClient> client = SignalClient::create();
  std::shared_ptr<PublisherSignals> signals = std::make_shared<PublisherSignals>();
  std::shared_ptr<Transport> publisher;
  proto::JoinResponse join;

  // The delegate is set before connecting, so messages that follow the join aren't missed. The
  // queues are resumed last, once the join response is stored. Any other kind of response makes
  // std::get throw and fails the test.
  Client(const server::Server& server, const std::string& identity, server::RoomGrant grant = {}) {
    client->setDelegate(signals);
    signals->client = client;
    auto response =
        runBlocking(client->connect(server.url(), server.mintToken(identity, kRoom, std::chrono::hours(1), grant)));
    join = std::get<proto::JoinResponse>(response);
    runBlocking(client->resumeQueues());
  }
  // The connection closes first, while the signal client is still there for its callbacks.
  // Draining the engine queue at the end lets pending engine work finish before the next test
  // starts.
  ~Client() {
    if (publisher) runBlocking(publisher->close());
    client->cleanUp();
    runBlocking(rtc::EngineQueue::shared().drain());
  }

  /// `rewrite` changes each offer as sent, as another client might write it.
  void startPublisher(std::function<std::string(std::string)> rewrite = {}) {
    publisher = runBlocking(Transport::create(rtc::Configuration{}, proto::PUBLISHER, true, signals));
    signals->transport = publisher;
    std::weak_ptr<SignalClient> weak = client;
    publisher->setOnOffer([weak, rewrite](SessionDescription offer) -> awaitable<void> {
      if (rewrite) offer.sdp = rewrite(std::move(offer.sdp));
      if (auto c = weak.lock()) co_await c->sendOffer(std::move(offer));
    });
  }
  void negotiate() { runBlocking(publisher->createAndSendOffer()); }

  // Blocks until the server answers with the track's info, so it suits only participants who may
  // publish. The tests without that grant call sendAddTrack themselves. The integer returned by
  // populate is a placeholder for the template's second result, and just the info is used.
  proto::TrackInfo addTrack(const std::string& cid, const std::string& name, proto::TrackType type,
                            proto::TrackSource source, std::function<void(proto::AddTrackRequest&)> fill) {
    auto populate = [fill](proto::AddTrackRequest& request) {
      fill(request);
      return 0;
    };
    auto sent = client->sendAddTrack<int>(cid, name, type, source, proto::Encryption::NONE, populate);
    return runBlocking(std::move(sent)).first;
  }
};

// Lowest layer first, each twice the size and bitrate of the one before: 80x45 at 100000, 160x90
// at 200000 and 320x180 at 400000.
std::vector<proto::VideoLayer> threeLayers() {
  std::vector<proto::VideoLayer> layers;
  const proto::VideoQuality qualities[] = {proto::LOW, proto::MEDIUM, proto::HIGH};
  for (int i = 0; i < 3; ++i) {
    proto::VideoLayer layer;
    layer.set_quality(qualities[i]);
    layer.set_width(static_cast<std::uint32_t>(kWidth >> (2 - i)));
    layer.set_height(static_cast<std::uint32_t>(kHeight >> (2 - i)));
    layer.set_bitrate(100'000u << i);
    layers.push_back(layer);
  }
  return layers;
}

// The same order and sizes as threeLayers: dividing 320x180 by 4, 2 and 1 gives 80x45, 160x90 and
// 320x180. The two functions have to stay in step, or the announced layers would differ from those
// sent.
std::vector<rtc::RtpEncodingParameters> threeEncodings() {
  std::vector<rtc::RtpEncodingParameters> encodings(3);
  const char* rids[] = {"q", "h", "f"};
  const double scales[] = {4, 2, 1};
  for (int i = 0; i < 3; ++i) {
    encodings[i].rid = rids[i];
    encodings[i].scaleResolutionDownBy = scales[i];
  }
  return encodings;
}

// A camera: the counted pattern at 15 fps into a video source.
struct PatternCamera {
  // The order of the members matters: the capturer is built from the source, and feeding is set
  // before the constructor starts the thread that reads it.
  std::shared_ptr<rtc::VideoSource> source = factory().videoSource(false);
  std::shared_ptr<BufferCapturer> capturer = BufferCapturer::Impl::create(source, {});
  std::atomic<bool> feeding{true};
  std::thread feeder;

  PatternCamera() {
    capturer->startCapture();
    feeder = std::thread([this] {
      // The capturer's pace: this thread is the camera, not a wait.
      std::uint32_t counter = 0;
      while (feeding) {
        capturer->capture(test::patternFrame(kWidth, kHeight, counter++));
        // A pause of 66 ms gives about 15 frames a second.
        std::this_thread::sleep_for(66ms);
      }
    });
  }
  // The thread is joined before capturing stops, so no frame is pushed into a stopped capturer.
  // Leaving it unjoined would end the process when the thread object is destroyed.
  ~PatternCamera() {
    feeding = false;
    feeder.join();
    capturer->stopCapture();
  }
};

// Returns a copy. An unknown track gives an empty view without sid or streams, so a poll on it
// simply stays false until the track appears.
server::RoomManager::TrackView trackOf(const server::Server& server, const std::string& identity,
                                       const std::string& sid) {
  for (auto& track : server.tracks(kRoom, identity)) {
    if (track.info.sid() == sid) return track;
  }
  return {};
}

// The pointer leads into the given view and is valid only as long as that view lives. It is null
// if no stream has this rid.
const server::ReceivedStream* streamOf(const server::RoomManager::TrackView& track, const std::string& rid) {
  for (const auto& stream : track.streams) {
    if (stream.rid == rid) return &stream;
  }
  return nullptr;
}

// Whether `rids` of the track have each brought packets, frames and a
// keyframe.
bool receivesAll(const server::Server& server, const std::string& identity, const std::string& sid,
                 const std::vector<std::string>& rids) {
  // One view serves the whole loop, so the layers are judged at the same moment. A layer that
  // hasn't appeared yet counts as not received.
  auto track = trackOf(server, identity, sid);
  for (const auto& rid : rids) {
    const auto* stream = streamOf(track, rid);
    if (!stream || stream->packets == 0 || stream->frames == 0 || stream->keyFrames == 0) return false;
  }
  return true;
}

// The latest info about `identity` that `observer` has received.
std::optional<proto::ParticipantInfo> latestInfo(const test::RecordingSignalDelegate& observer,
                                                 const std::string& identity) {
  // Each update carries the participant's full info, so the last one is enough to know the current
  // state.
  auto updates = observer.updatesOf(identity);
  if (updates.empty()) return std::nullopt;
  return updates.back();
}

// The result points into the participant passed in, so callers keep that object in a variable
// while they use it.
const proto::TrackInfo* infoOf(const proto::ParticipantInfo& participant, const std::string& sid) {
  for (const auto& track : participant.tracks()) {
    if (track.sid() == sid) return &track;
  }
  return nullptr;
}

server::ServerOptions mediaServerOptions() {
  auto options = test::testServerOptions();
  // The publisher connection is the one the client starts; nothing else is
  // negotiated.
  options.subscriberPrimary = false;
  return options;
}

// Alice publishes a three-layer VP8 camera and a tone; Bob watches the
// room. Then mute, permissions, the server's own mute and unpublish, the
// client's unpublish and a second publish on the same connection.
TEST(ServerMediaTest, PublishedTracksAreReceivedAnnouncedMutedAndUnpublished) {
  // Both the address restriction and the tone belong to shared engine objects, so they are set
  // before any connection or track is made.
  factory().setAllowedLocalAddresses({"127.0.0.1"});
  rtc::VirtualAudioInput tone;
  tone.kind = rtc::VirtualAudioInput::Kind::tone;
  tone.frequency = 440;
  rtc::sharedAudioDeviceModule().setVirtualInput(tone);

  auto server = test::startTestServer(test::Transport::plain, mediaServerOptions());
  // Bob joins first, so he hears of Alice through updates. The server is declared before both
  // clients and therefore outlives them.
  Client bob(*server, "bob");
  Client alice(*server, "alice");
  alice.startPublisher();
  PatternCamera camera;
  auto video = factory().videoTrack(camera.source, "alice-camera-1");
  auto audioSource = factory().audioSource({});
  auto audio = factory().audioTrack(audioSource, "alice-microphone-1");

  // The cid is the engine track's own id, which lets the server match the m-line in the later
  // offer to this request.
  proto::TrackInfo videoInfo =
      alice.addTrack(video->trackId(), "camera", proto::VIDEO, proto::CAMERA, [](proto::AddTrackRequest& request) {
        request.set_width(kWidth);
        request.set_height(kHeight);
        for (const auto& layer : threeLayers()) *request.add_layers() = layer;
        auto* codec = request.add_simulcast_codecs();
        codec->set_codec("vp8");
        codec->set_cid("alice-camera-1");
      });
  EXPECT_EQ(videoInfo.sid().rfind("TR_", 0), 0u) << videoInfo.sid();
  EXPECT_EQ(videoInfo.type(), proto::VIDEO);
  EXPECT_EQ(videoInfo.source(), proto::CAMERA);
  EXPECT_EQ(videoInfo.name(), "camera");
  EXPECT_EQ(videoInfo.width(), static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(videoInfo.height(), static_cast<std::uint32_t>(kHeight));
  EXPECT_TRUE(videoInfo.simulcast());
  // Layers come back in the order sent, so index 2 is the full-size one, 320 wide.
  ASSERT_EQ(videoInfo.layers_size(), 3);
  EXPECT_EQ(videoInfo.layers(2).width(), static_cast<std::uint32_t>(kWidth));
  EXPECT_FALSE(videoInfo.muted());
  EXPECT_EQ(videoInfo.mime_type(), "video/VP8");
  ASSERT_EQ(videoInfo.codecs_size(), 1);
  EXPECT_EQ(videoInfo.codecs(0).cid(), "alice-camera-1");

  proto::TrackInfo audioInfo = alice.addTrack(audio->trackId(), "microphone", proto::AUDIO, proto::MICROPHONE,
                                              [](proto::AddTrackRequest& request) {
                                                request.set_disable_dtx(true);
                                                request.set_disable_red(true);
                                                request.set_stream("voice");
                                              });
  EXPECT_NE(audioInfo.sid(), videoInfo.sid());
  EXPECT_EQ(audioInfo.type(), proto::AUDIO);
  EXPECT_TRUE(audioInfo.disable_dtx());
  EXPECT_TRUE(audioInfo.disable_red());
  EXPECT_EQ(audioInfo.stream(), "voice");
  EXPECT_FALSE(audioInfo.simulcast());
  // Until its m-line is negotiated nobody hears of a track.
  auto before = latestInfo(*bob.signals, "alice");
  EXPECT_TRUE(!before || before->tracks_size() == 0);

  rtc::RtpTransceiverInit sendVideo;
  sendVideo.direction = rtc::RtpTransceiverDirection::sendOnly;
  sendVideo.sendEncodings = threeEncodings();
  auto videoTransceiver = alice.publisher->peerConnection()->addTransceiverWithTrack(video, sendVideo);
  ASSERT_TRUE(videoTransceiver);
  rtc::RtpTransceiverInit sendAudio;
  sendAudio.direction = rtc::RtpTransceiverDirection::sendOnly;
  auto audioTransceiver = alice.publisher->peerConnection()->addTransceiverWithTrack(audio, sendAudio);
  ASSERT_TRUE(audioTransceiver);
  // A single offer brings both m-lines. The answer comes back through the signals object, which
  // hands it to the transport.
  alice.negotiate();

  EXPECT_TRUE(eventually([&] { return receivesAll(*server, "alice", videoInfo.sid(), {"q", "h", "f"}); }, 30s));
  // The audio has one stream and no layers, so it is checked directly. receivesAll would wait for
  // keyframes, which are a matter of video.
  EXPECT_TRUE(eventually(
      [&] {
        auto track = trackOf(*server, "alice", audioInfo.sid());
        return track.streams.size() == 1 && track.streams[0].packets > 0 && track.streams[0].frames > 0;
      },
      30s));
  for (const auto& track : server->tracks(kRoom, "alice")) {
    EXPECT_TRUE(track.announced) << track.info.sid();
    EXPECT_FALSE(track.info.mid().empty()) << track.info.sid();
  }
  EXPECT_EQ(trackOf(*server, "alice", audioInfo.sid()).info.mime_type(), "audio/opus");

  // Bob sees both tracks in Alice's info.
  ASSERT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    return info && info->tracks_size() == 2;
  }));
  auto seen = *latestInfo(*bob.signals, "alice");
  EXPECT_TRUE(seen.is_publisher());
  ASSERT_TRUE(infoOf(seen, videoInfo.sid()));
  ASSERT_TRUE(infoOf(seen, audioInfo.sid()));
  EXPECT_EQ(infoOf(seen, videoInfo.sid())->layers_size(), 3);
  EXPECT_TRUE(infoOf(seen, videoInfo.sid())->simulcast());
  // Bob must be told the same mid that the server holds for the track.
  EXPECT_EQ(infoOf(seen, videoInfo.sid())->mid(), trackOf(*server, "alice", videoInfo.sid()).info.mid());
  EXPECT_EQ(infoOf(seen, audioInfo.sid())->type(), proto::AUDIO);

  // Mute from the client.
  runBlocking(alice.client->sendMuteTrack(videoInfo.sid(), true));
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", videoInfo.sid()).info.muted(); }));
  EXPECT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    return info && infoOf(*info, videoInfo.sid()) && infoOf(*info, videoInfo.sid())->muted();
  }));

  // Subscription permissions are stored as sent.
  ParticipantTrackPermission onlyAudio;
  // The permission names Bob by the sid from his join response and lists a single track, so the
  // all-tracks flag has to stay false.
  onlyAudio.participantSid = bob.join.participant().sid();
  onlyAudio.allowedTrackSids = {audioInfo.sid()};
  runBlocking(alice.client->sendUpdateSubscriptionPermission(false, {onlyAudio}));
  ASSERT_TRUE(eventually([&] { return server->subscriptionPermission(kRoom, "alice").has_value(); }));
  auto permission = *server->subscriptionPermission(kRoom, "alice");
  EXPECT_FALSE(permission.all_participants());
  ASSERT_EQ(permission.track_permissions_size(), 1);
  EXPECT_EQ(permission.track_permissions(0).participant_sid(), bob.join.participant().sid());
  EXPECT_FALSE(permission.track_permissions(0).all_tracks());
  ASSERT_EQ(permission.track_permissions(0).track_sids_size(), 1);
  EXPECT_EQ(permission.track_permissions(0).track_sids(0), audioInfo.sid());

  // The server mutes Alice's microphone: Alice is told, Bob sees it.
  ASSERT_TRUE(server->muteTrack(kRoom, "alice", audioInfo.sid(), true));
  // An unknown track sid is reported by the result and changes nothing: Alice hears of one mute
  // below, not two.
  EXPECT_FALSE(server->muteTrack(kRoom, "alice", "TR_unknown", true));
  EXPECT_TRUE(eventually([&] { return alice.signals->remoteMutes().size() == 1; }));
  ASSERT_EQ(alice.signals->remoteMutes().size(), 1u);
  EXPECT_EQ(alice.signals->remoteMutes()[0], std::make_pair(audioInfo.sid(), true));
  EXPECT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    return info && infoOf(*info, audioInfo.sid()) && infoOf(*info, audioInfo.sid())->muted();
  }));

  // The server unpublishes it: Alice is told, and the track leaves her info.
  ASSERT_TRUE(server->unpublishTrack(kRoom, "alice", audioInfo.sid()));
  // The track is already gone, so a second unpublish finds nothing and returns false.
  EXPECT_FALSE(server->unpublishTrack(kRoom, "alice", audioInfo.sid()));
  EXPECT_TRUE(eventually([&] { return alice.signals->unpublished() == std::vector<std::string>{audioInfo.sid()}; }));
  EXPECT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    return info && info->tracks_size() == 1 && infoOf(*info, videoInfo.sid());
  }));

  // Alice unpublishes her camera herself: the sender goes, the m-line stops
  // sending, and the track leaves her info.
  ASSERT_TRUE(alice.publisher->peerConnection()->removeTrack(videoTransceiver->sender()));
  // The server dropped the audio track on its own side, but Alice's connection still has the
  // sender. Removing it too makes the next offer stop sending on both m-lines.
  ASSERT_TRUE(alice.publisher->peerConnection()->removeTrack(audioTransceiver->sender()));
  alice.negotiate();
  EXPECT_TRUE(eventually([&] { return server->tracks(kRoom, "alice").empty(); }));
  EXPECT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    // With her last track gone Alice no longer counts as a publisher.
    return info && info->tracks_size() == 0 && !info->is_publisher();
  }));

  // A second publish on the same connection.
  auto second = factory().videoTrack(camera.source, "alice-camera-2");
  // Unlike the first request this one names no codec, yet the mime type expected further down is
  // still video/VP8.
  proto::TrackInfo secondInfo =
      alice.addTrack(second->trackId(), "camera", proto::VIDEO, proto::CAMERA, [](proto::AddTrackRequest& request) {
        request.set_width(kWidth);
        request.set_height(kHeight);
        for (const auto& layer : threeLayers()) *request.add_layers() = layer;
      });
  EXPECT_NE(secondInfo.sid(), videoInfo.sid());
  // The transceiver settings of the first camera are used again, so the same three layers are
  // expected.
  auto secondTransceiver = alice.publisher->peerConnection()->addTransceiverWithTrack(second, sendVideo);
  ASSERT_TRUE(secondTransceiver);
  alice.negotiate();
  EXPECT_TRUE(eventually([&] { return receivesAll(*server, "alice", secondInfo.sid(), {"q", "h", "f"}); }, 30s));
  EXPECT_EQ(trackOf(*server, "alice", secondInfo.sid()).info.mime_type(), "video/VP8");
  EXPECT_TRUE(eventually([&] {
    auto info = latestInfo(*bob.signals, "alice");
    return info && info->tracks_size() == 1 && infoOf(*info, secondInfo.sid());
  }));
  // The whole sequence ran over one connection, which must still be up after three negotiations.
  EXPECT_EQ(alice.publisher->connectionState(), rtc::PeerConnectionState::connected);
}

// An offer's "a=msid" lines (and the "a=ssrc ... msid:" lines repeating
// them) rewritten by the track they name: to another track, or removed
// (mapped to nothing).
std::string rewriteMsids(const std::string& sdp, const std::map<std::string, std::string>& tracks) {
  std::string out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool msid = line.rfind("a=msid:", 0) == 0 ||
                      (line.rfind("a=ssrc:", 0) == 0 && line.find(" msid:") != std::string::npos);
    if (msid) {
      const auto cut = line.rfind(' ') + 1;
      if (auto it = tracks.find(line.substr(cut)); it != tracks.end()) {
        if (it->second.empty()) continue;
        line = line.substr(0, cut) + it->second;
      }
    }
    out += line + "\r\n";
  }
  return out;
}

// The server pairs each offered line with the add-track request its
// a=msid names, whatever the order of lines and requests. Only a line that
// names no track (an older client) is guessed, by kind and order; a line
// naming a track that another line names, or one not asked for yet, waits
// unpaired, and a track no line names is never guessed onto one.
TEST(ServerMediaTest, OfferedLinesArePairedWithTheirTracksByMsid) {
  factory().setAllowedLocalAddresses({"127.0.0.1"});
  auto server = test::startTestServer(test::Transport::plain, mediaServerOptions());
  auto source = factory().videoSource(false);
  rtc::RtpTransceiverInit sendOnly;
  sendOnly.direction = rtc::RtpTransceiverDirection::sendOnly;
  auto sendLine = [&](Client& client, const std::string& cid) {
    auto track = factory().videoTrack(source, cid);
    auto line = client.publisher->peerConnection()->addTransceiverWithTrack(track, sendOnly);
    EXPECT_TRUE(line) << cid;
    return line;
  };
  auto request = [](Client& client, const std::string& cid) {
    return client.addTrack(cid, cid, proto::VIDEO, proto::CAMERA, [](proto::AddTrackRequest&) {}).sid();
  };
  // The mid of the line the server paired the track with; empty for none.
  auto pairedMid = [&](const std::string& identity, const std::string& sid) {
    auto track = trackOf(*server, identity, sid);
    return track.announced ? track.info.mid() : std::string();
  };
  auto negotiated = [](const std::shared_ptr<rtc::RtpTransceiver>& line) { return line->mid().value_or(""); };

  // Requests in the other order than the lines.
  Client alice(*server, "alice");
  alice.startPublisher();
  auto aliceCamera = sendLine(alice, "alice-camera");
  auto aliceScreen = sendLine(alice, "alice-screen");
  const std::string aliceScreenSid = request(alice, "alice-screen");
  const std::string aliceCameraSid = request(alice, "alice-camera");
  alice.negotiate();
  ASSERT_TRUE(eventually([&] {
    return !negotiated(aliceCamera).empty() && !negotiated(aliceScreen).empty() &&
           !pairedMid("alice", aliceCameraSid).empty() && !pairedMid("alice", aliceScreenSid).empty();
  }, 20s));
  EXPECT_EQ(pairedMid("alice", aliceCameraSid), negotiated(aliceCamera));
  EXPECT_EQ(pairedMid("alice", aliceScreenSid), negotiated(aliceScreen));

  // An older client's lines name no track: each goes to the earliest
  // requested track of its kind.
  Client carol(*server, "carol");
  carol.startPublisher(
      [](std::string sdp) { return rewriteMsids(sdp, {{"carol-camera", ""}, {"carol-screen", ""}}); });
  auto carolCamera = sendLine(carol, "carol-camera");
  auto carolScreen = sendLine(carol, "carol-screen");
  const std::string carolCameraSid = request(carol, "carol-camera");
  const std::string carolScreenSid = request(carol, "carol-screen");
  carol.negotiate();
  ASSERT_TRUE(eventually([&] {
    return !negotiated(carolCamera).empty() && !negotiated(carolScreen).empty() &&
           !pairedMid("carol", carolCameraSid).empty() && !pairedMid("carol", carolScreenSid).empty();
  }, 20s));
  EXPECT_EQ(pairedMid("carol", carolCameraSid), negotiated(carolCamera));
  EXPECT_EQ(pairedMid("carol", carolScreenSid), negotiated(carolScreen));

  // The screen's line names the camera as well, and a third line names a
  // track not asked for yet.
  Client dave(*server, "dave");
  dave.startPublisher([](std::string sdp) { return rewriteMsids(sdp, {{"dave-screen", "dave-camera"}}); });
  auto daveCamera = sendLine(dave, "dave-camera");
  auto daveScreen = sendLine(dave, "dave-screen");
  auto daveLater = sendLine(dave, "dave-later");
  const std::string daveCameraSid = request(dave, "dave-camera");
  const std::string daveScreenSid = request(dave, "dave-screen");
  dave.negotiate();
  ASSERT_TRUE(eventually([&] {
    return !negotiated(daveCamera).empty() && !negotiated(daveScreen).empty() && !negotiated(daveLater).empty() &&
           !pairedMid("dave", daveCameraSid).empty();
  }, 20s));
  EXPECT_EQ(pairedMid("dave", daveCameraSid), negotiated(daveCamera));
  // One pass pairs a whole offer: what it left is left.
  EXPECT_EQ(pairedMid("dave", daveScreenSid), "");
  const std::string daveLaterSid = request(dave, "dave-later");
  ASSERT_TRUE(eventually([&] { return !pairedMid("dave", daveLaterSid).empty(); }));
  EXPECT_EQ(pairedMid("dave", daveLaterSid), negotiated(daveLater));
  EXPECT_EQ(pairedMid("dave", daveScreenSid), "");
}

// Without the grant to publish, a request for a track is refused: no
// track, no answer.
TEST(ServerMediaTest, AddTrackWithoutPublishPermissionIsRefused) {
  auto server = test::startTestServer(test::Transport::plain, mediaServerOptions());
  server::RoomGrant grant;
  grant.canPublish = false;
  Client alice(*server, "alice", grant);
  auto populate = [](proto::AddTrackRequest&) { return 0; };
  // Started as a task because no answer will come, and blocking on it here would hang the test.
  auto pending = spawnTask(
      alice.client->sendAddTrack<int>("cid-1", "camera", proto::VIDEO, proto::CAMERA, proto::Encryption::NONE, populate));
  // The server handles one participant's requests in order: once a later
  // request is answered, the add-track request has been handled.
  runBlocking(alice.client->sendUpdateParticipant("Alice", std::nullopt, std::nullopt));
  EXPECT_TRUE(server->tracks(kRoom, "alice").empty());
  // The request is still waiting although the server has handled it, which shows that a refusal
  // sends no answer.
  EXPECT_FALSE(pending.isFinished());
  // The wait ends with the session, before the client goes.
  alice.client->cleanUp();
  // The wait only sees the task finish. Its failure comes out when the value is asked for.
  runBlocking(pending.wait());
  EXPECT_THROW(runBlocking(pending.value()), ZentrelError);
}

// A client let go while its add-track request waits: the request ends
// later (cancelled here) and the client goes only then, untouched after.
TEST(ServerMediaTest, AClientLetGoWhileAnAddTrackWaitsLivesUntilTheWaitEnds) {
  auto server = test::startTestServer(test::Transport::plain, mediaServerOptions());
  server::RoomGrant grant;
  grant.canPublish = false;  // the request is never answered
  // The Client struct isn't used here, since it would hold a reference of its own until the test
  // ends and hide what the waiting request keeps alive.
  auto client = SignalClient::create();
  auto signals = std::make_shared<PublisherSignals>();
  client->setDelegate(signals);
  runBlocking(client->connect(server->url(), server->mintToken("bob", kRoom, std::chrono::hours(1), grant)));
  runBlocking(client->resumeQueues());
  auto populate = [](proto::AddTrackRequest&) { return 0; };
  auto pending = spawnTask(
      client->sendAddTrack<int>("cid-1", "camera", proto::VIDEO, proto::CAMERA, proto::Encryption::NONE, populate));
  // Once this later request is answered, the add-track request has been sent and is really waiting
  // when the client is let go.
  runBlocking(client->sendUpdateParticipant("Bob", std::nullopt, std::nullopt));
  // Watches the client without owning it. After the reset the test holds no strong reference, so
  // one that remains must come from elsewhere.
  std::weak_ptr<SignalClient> weak = client;
  client.reset();
  EXPECT_FALSE(weak.expired());  // the waiting request holds it
  pending.cancel();
  runBlocking(pending.wait());
  // A cancelled request must fail and not return a track. Which exception it is doesn't matter
  // here.
  EXPECT_THROW(runBlocking(pending.value()), std::exception);
  // Polled, because the last reference may be released slightly after the wait has returned.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace zentrel
