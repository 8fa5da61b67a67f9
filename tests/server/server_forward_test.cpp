#include "common/ignored_events.h"
#include "raw_participant.h"
#include "server/server.h"

#include <zentrel/connect_options.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/participant_track_permission.h>
#include <zentrel/remote_participant.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../engine/video_pattern.h"
#include "common/sdp_sections.h"
#include "common/test_support.h"
#include "engine/audio_device_module.h"
#include "engine/peer_connection.h"
#include "engine/peer_connection_factory.h"
#include "protocol/signal_codec.h"
#include "room/room_impl.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "signal/web_socket.h"
#include "participant/pattern_feeder.h"
#include "support/impl_access.h"
#include "test_server.h"
#include "video/buffer_capturer_impl.h"

#include <zentrel/buffer_capturer.h>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::runBlocking;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
// Three simulcast layers start at 960 pixels on the longer side.
constexpr int kSimulcastWidth = 960;
constexpr int kSimulcastHeight = 540;
const std::string kRoom = "stage";

// Counts matches that don't overlap: "aa" is found twice in "aaaa". The part must not be empty,
// since the search moves on by its length.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ServerForwardTest : public ::testing::Test {
 protected:
  // The tone is set before anyone joins, so the audio tracks published later have a signal to
  // send.
  void SetUp() override {
    rtc::VirtualAudioInput tone;
    tone.kind = rtc::VirtualAudioInput::Kind::tone;
    tone.frequency = 440;
    rtc::sharedAudioDeviceModule().setVirtualInput(tone);
    server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  }
  // The feeders go first, so no frames are pushed while the rooms disconnect, and the server stops
  // last, while no room needs it any more. The server is null if SetUp failed to start it.
  void TearDown() override {
    feeders.clear();
    for (auto& room : rooms) room->disconnect();
    rooms.clear();
    if (server) server->stop();
  }
  // The room is kept in rooms as well as returned, so TearDown disconnects it even when a test
  // ends early on a failed assertion.
  std::shared_ptr<Room> join(const std::string& identity, ConnectOptions options = {}) {
    auto room = Room::create();
    room->connect(server->url(), server->mintToken(identity, kRoom), options);
    rooms.push_back(room);
    return room;
  }
  static std::string sidOf(Room& room) { return room.localParticipant()->sid()->stringValue(); }
  // Publishes a one-layer video track at kWidth x kHeight, fed with the
  // pattern until the test ends.
  std::shared_ptr<LocalTrackPublication> publishOneLayer(Room& room, const std::string& name,
                                                         TrackSource source = TrackSource::camera) {
    // The feeder is stored in the fixture because it has to outlive this call. Simulcast is
    // switched off, so the track has a single layer.
    auto track = LocalVideoTrack::createBufferTrack(name, source);
    feeders.push_back(std::make_unique<PatternFeeder>(track, kWidth, kHeight));
    VideoPublishOptions single;
    single.simulcast = false;
    return room.localParticipant()->publishVideoTrack(track, single);
  }

  // What the server forwards of `trackSid` to `identity`, if it does.
  std::optional<server::ForwardedTrack> forwarded(const std::string& identity, const std::string& trackSid) const {
    for (auto& track : server->forwardedTracks(kRoom, identity)) {
      if (track.trackSid == trackSid) return track;
    }
    return std::nullopt;
  }
  bool forwardsPackets(const std::string& identity, const std::string& trackSid, std::uint64_t beyond = 0) const {
    auto track = forwarded(identity, trackSid);
    return track && track->packets > beyond;
  }

  // The frames the room's subscriber connection decoded, over every stream.
  static std::uint64_t decodedFrames(Room& room) {
    auto subscriber = ImplAccess::of(room).snapshot()->subscriber;
    std::uint64_t frames = 0;
    if (!subscriber) return frames;
    for (const auto& transceiver : subscriber->peerConnection()->transceivers()) {
      for (const auto& layer : transceiver->receiver()->layers()) frames += layer.framesDecoded;
    }
    return frames;
  }
  // The width of the last frame the room's subscriber connection decoded.
  static std::int32_t decodedWidth(Room& room) {
    auto subscriber = ImplAccess::of(room).snapshot()->subscriber;
    std::int32_t width = 0;
    if (!subscriber) return width;
    for (const auto& transceiver : subscriber->peerConnection()->transceivers()) {
      for (const auto& layer : transceiver->receiver()->layers()) {
        if (layer.framesDecoded > 0) width = layer.frameWidth;
      }
    }
    return width;
  }
  // Publishes a three-layer camera and waits until the server has taken in
  // 20 frames of every layer: the encoders' first keyframes are long gone
  // when a viewer comes, and only a keyframe asked for lets it decode.
  std::string publishLiveSimulcast(Room& room) {
    auto camera = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
    feeders.push_back(std::make_unique<PatternFeeder>(camera, kSimulcastWidth, kSimulcastHeight));
    const std::string sid = room.localParticipant()->publishVideoTrack(camera)->sid().stringValue();
    const std::string identity = room.localParticipant()->identity()->stringValue();
    EXPECT_TRUE(eventually([&] {
      for (const auto& track : server->tracks(kRoom, identity)) {
        if (track.info.sid() != sid || track.streams.size() != 3) continue;
        return std::all_of(track.streams.begin(), track.streams.end(), [](const auto& s) { return s.frames >= 20; });
      }
      return false;
    }, 30s));
    return sid;
  }
  static std::shared_ptr<RemoteTrackPublication> publicationOf(Room& room, const std::string& trackSid) {
    for (const auto& [identity, participant] : room.remoteParticipants()) {
      for (const auto& [sid, publication] : participant->trackPublications()) {
        if (sid == trackSid) return std::dynamic_pointer_cast<RemoteTrackPublication>(publication);
      }
    }
    return nullptr;
  }
  static std::string subscriberOffer(Room& room) {
    auto subscriber = ImplAccess::of(room).snapshot()->subscriber;
    auto remote = subscriber ? subscriber->remoteDescription() : std::nullopt;
    return remote ? remote->sdp : std::string();
  }
  // Checks what any peer needs to read the server's offer: one msid on each
  // line that sends, the "a=ssrc ... msid:" lines agreeing with it, the
  // session's msid-semantic naming those streams, and no transport-cc
  // feedback without its extension. Gives each sending line's msid by mid.
  static std::map<std::string, std::string> readableMsids(const std::string& offer) {
    std::map<std::string, std::string> byMid;
    auto sections = test::sdpSections(offer);
    std::string streams;
    for (std::size_t i = 1; i < sections.size(); ++i) {
      const auto& line = sections[i];
      const auto mid = line.values("mid");
      EXPECT_EQ(mid.size(), 1u) << offer;
      EXPECT_FALSE(line.offersTransportCc() && !line.hasTransportWideCcExtension()) << offer;
      const auto msids = line.values("msid");
      if (line.kind == "application" || line.has("inactive") || line.has("recvonly")) {
        EXPECT_TRUE(msids.empty()) << offer;
        continue;
      }
      EXPECT_EQ(msids.size(), 1u) << offer;
      if (msids.size() != 1 || mid.size() != 1) continue;
      for (const auto& ssrcMsid : line.ssrcValues("msid")) EXPECT_EQ(ssrcMsid, msids[0]) << offer;
      byMid[mid[0]] = msids[0];
      streams += " " + msids[0].substr(0, msids[0].find(' '));
    }
    const auto semantic = sections.at(0).values("msid-semantic");
    if (!byMid.empty()) {
      EXPECT_EQ(semantic, std::vector<std::string>{" WMS" + streams}) << offer;
    }
    return byMid;
  }
  // The section of the offer's m-line `mid`.
  static std::string mediaSection(const std::string& sdp, const std::string& mid) {
    const auto at = sdp.find("a=mid:" + mid + "\r\n");
    if (at == std::string::npos) return {};
    const auto start = sdp.rfind("m=", at);
    const auto end = sdp.find("m=", at);
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  std::unique_ptr<server::Server> server;
  std::vector<std::shared_ptr<Room>> rooms;
  std::vector<std::unique_ptr<PatternFeeder>> feeders;
};

// A publishes a three-layer camera and a tone. B, subscribed to everything,
// is forwarded the highest layer and the audio, on lines of distinct
// payload types named "<A's sid>|<track sid>", and decodes the video. C
// joins late and decodes too: a keyframe is asked for her, or one already
// asked for serves her as well.
TEST_F(ServerForwardTest, ForwardsTheHighestLayerAndAudioAndALateJoinerDecodes) {
  auto bob = join("bob");
  auto alice = join("alice");
  auto camera = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
  PatternFeeder feeder(camera, kSimulcastWidth, kSimulcastHeight);
  auto video = alice->localParticipant()->publishVideoTrack(camera);
  auto audio = alice->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack());
  const std::string videoSid = video->sid().stringValue();
  const std::string audioSid = audio->sid().stringValue();

  ASSERT_TRUE(eventually([&] { return forwardsPackets("bob", videoSid) && forwardsPackets("bob", audioSid); }, 30s));
  ASSERT_TRUE(eventually([&] { return forwarded("bob", videoSid)->rid == "f"; }, 30s));
  EXPECT_TRUE(eventually([&] { return decodedFrames(*bob) > 0; }, 30s));
  auto forwardedVideo = *forwarded("bob", videoSid);
  auto forwardedAudio = *forwarded("bob", audioSid);
  EXPECT_NE(forwardedVideo.payloadType, forwardedAudio.payloadType);
  EXPECT_EQ(forwardedVideo.publisherSid, sidOf(*alice));
  std::vector<std::string> both = {videoSid, audioSid};
  std::sort(both.begin(), both.end());
  auto subscribed = server->subscribedTracks(kRoom, "bob");
  std::sort(subscribed.begin(), subscribed.end());
  EXPECT_EQ(subscribed, both);
  const std::string offer = subscriberOffer(*bob);
  ASSERT_FALSE(forwardedVideo.mid.empty());
  // Each line names its track under the stream id the subscriber attaches
  // it by.
  auto msids = readableMsids(offer);
  EXPECT_EQ(msids.size(), 2u) << offer;
  EXPECT_EQ(msids[forwardedVideo.mid], sidOf(*alice) + "|" + videoSid + " " + videoSid) << offer;
  EXPECT_EQ(msids[forwardedAudio.mid], sidOf(*alice) + "|" + audioSid + " " + audioSid) << offer;
  // Alice hears only herself: nothing is forwarded back to her.
  EXPECT_TRUE(server->forwardedTracks(kRoom, "alice").empty());

  // Carol's keyframe may be one already asked for (Bob's move to "f"), or
  // one asked for her: either way she decodes.
  auto carol = join("carol");
  ASSERT_TRUE(eventually([&] { return forwardsPackets("carol", videoSid); }, 30s));
  EXPECT_TRUE(eventually([&] { return decodedFrames(*carol) > 0; }, 30s));
  // Bob's stream went on while Carol's line was added.
  const auto bobPackets = forwarded("bob", videoSid)->packets;
  EXPECT_TRUE(eventually([&] { return forwardsPackets("bob", videoSid, bobPackets); }));
  EXPECT_EQ(ImplAccess::of(*bob).snapshot()->subscriber->connectionState(), rtc::PeerConnectionState::connected);
}

// Two viewers join a live three-layer publication together and ask for
// different layers at once: each is forwarded its own layer and decodes
// it. Each layer's keyframe request reaches its encoder, though both come
// from the server within microseconds.
TEST_F(ServerForwardTest, ViewersOfALiveSimulcastPublicationDecodeEachTheLayerItAsksFor) {
  auto alice = join("alice");
  const std::string sid = publishLiveSimulcast(*alice);
  std::shared_ptr<Room> bob;
  std::thread bobJoins([&] { bob = Room::create(); bob->connect(server->url(), server->mintToken("bob", kRoom)); });
  auto carol = join("carol");
  bobJoins.join();
  rooms.push_back(bob);
  std::shared_ptr<RemoteTrackPublication> cameraAtBob;
  ASSERT_TRUE(eventually([&] {
    cameraAtBob = publicationOf(*bob, sid);
    return cameraAtBob && cameraAtBob->isSubscribed();
  }, 30s));
  cameraAtBob->setVideoQuality(VideoQuality::medium);

  ASSERT_TRUE(eventually([&] {
    auto atBob = forwarded("bob", sid);
    auto atCarol = forwarded("carol", sid);
    return atBob && atBob->rid == "h" && atCarol && atCarol->rid == "f";
  }, 30s)) << (forwarded("bob", sid) ? forwarded("bob", sid)->rid : "none");
  const auto width = [&](proto::VideoQuality quality) {
    for (const auto& track : server->tracks(kRoom, "alice")) {
      for (const auto& layer : track.info.layers()) {
        if (track.info.sid() == sid && layer.quality() == quality) return static_cast<std::int32_t>(layer.width());
      }
    }
    return -1;
  };
  EXPECT_TRUE(eventually([&] { return decodedWidth(*bob) == width(proto::MEDIUM); }, 30s)) << decodedWidth(*bob);
  EXPECT_TRUE(eventually([&] { return decodedWidth(*carol) == kSimulcastWidth; }, 30s)) << decodedWidth(*carol);

  // Asked for a size no larger than the smallest layer, Bob moves down to it.
  cameraAtBob->setPreferredDimensions({width(proto::LOW), 2});
  EXPECT_TRUE(eventually([&] { return decodedWidth(*bob) == width(proto::LOW); }, 30s)) << decodedWidth(*bob);
  EXPECT_TRUE(eventually([&] { return forwarded("bob", sid)->rid == "q"; }));
}

// The keyframe request for a new viewer is lost on its way to the
// publisher: the server asks again, and the viewer decodes.
TEST_F(ServerForwardTest, AViewerDecodesThoughTheKeyframeRequestForItIsLost) {
  auto alice = join("alice");
  const std::string sid = publishLiveSimulcast(*alice);
  auto requests = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(server->setKeyFrameRequestFilter(kRoom, "alice", [requests](std::uint32_t) {
    return requests->fetch_add(1) > 0;  // the first is lost
  }));
  auto bob = join("bob");
  ASSERT_TRUE(eventually([&] { return forwardsPackets("bob", sid); }, 30s));
  EXPECT_TRUE(eventually([&] { return decodedFrames(*bob) > 0; }, 30s));
  EXPECT_GE(requests->load(), 2);
}

// Without auto-subscribe nothing is forwarded until asked for. A track
// unsubscribed frees its line, and the next track takes it: the offer
// keeps its number of m-lines, and the subscriber decodes the new stream.
TEST_F(ServerForwardTest, SubscriptionsOnRequestReuseTheFreedLine) {
  ConnectOptions manual;
  manual.autoSubscribe = false;
  auto bob = join("bob", manual);
  auto alice = join("alice");
  const std::string cameraSid = publishOneLayer(*alice, "camera")->sid().stringValue();
  const std::string screenSid = publishOneLayer(*alice, "screen", TrackSource::screenShareVideo)->sid().stringValue();
  ASSERT_TRUE(eventually([&] {
    auto tracks = server->tracks(kRoom, "alice");
    return tracks.size() == 2 && std::all_of(tracks.begin(), tracks.end(), [](const auto& t) {
             return t.announced && !t.streams.empty() && t.streams[0].packets > 0;
           });
  }, 30s));
  // Announcing a track settles who gets it, on the server's thread.
  EXPECT_TRUE(server->forwardedTracks(kRoom, "bob").empty());
  EXPECT_TRUE(server->subscribedTracks(kRoom, "bob").empty());

  auto signal = ImplAccess::of(*bob).signalClient;
  runBlocking(signal->sendUpdateSubscription(sidOf(*alice), cameraSid, true));
  ASSERT_TRUE(eventually([&] { return forwardsPackets("bob", cameraSid); }, 30s));
  EXPECT_TRUE(eventually([&] { return decodedFrames(*bob) > 0; }, 30s));
  EXPECT_EQ(server->subscribedTracks(kRoom, "bob"), std::vector<std::string>{cameraSid});
  const std::string cameraMid = forwarded("bob", cameraSid)->mid;
  ASSERT_FALSE(cameraMid.empty());
  ASSERT_TRUE(eventually([&] { return subscriberOffer(*bob).find(cameraSid) != std::string::npos; }));
  const auto linesBefore = countOf(subscriberOffer(*bob), "\r\nm=");

  runBlocking(signal->sendUpdateSubscription(sidOf(*alice), cameraSid, false));
  ASSERT_TRUE(eventually([&] { return !forwarded("bob", cameraSid); }));
  EXPECT_TRUE(server->subscribedTracks(kRoom, "bob").empty());
  const auto framesBefore = decodedFrames(*bob);
  runBlocking(signal->sendUpdateSubscription(sidOf(*alice), screenSid, true));
  ASSERT_TRUE(eventually([&] { return forwardsPackets("bob", screenSid); }, 30s));
  EXPECT_EQ(forwarded("bob", screenSid)->mid, cameraMid);
  ASSERT_TRUE(eventually([&] {
    return mediaSection(subscriberOffer(*bob), cameraMid).find("|" + screenSid + " ") != std::string::npos;
  }));
  // The freed line names its new track alone.
  EXPECT_EQ(readableMsids(subscriberOffer(*bob))[cameraMid], sidOf(*alice) + "|" + screenSid + " " + screenSid);
  EXPECT_EQ(countOf(subscriberOffer(*bob), "\r\nm="), linesBefore);
  EXPECT_EQ(server->subscribedTracks(kRoom, "bob"), std::vector<std::string>{screenSid});
  EXPECT_TRUE(eventually([&] { return decodedFrames(*bob) > framesBefore + 5; }, 30s));
  EXPECT_EQ(ImplAccess::of(*bob).snapshot()->subscriber->signalingState(), rtc::SignalingState::stable);
}

// A publisher's permissions decide who receives: a refused subscriber is
// told, and told again once allowed, and the publisher learns of the
// subscription. A request naming no track is answered as such.
TEST_F(ServerForwardTest, PermissionsAndUnknownTracksAreAnswered) {
  auto alice = join("alice");
  auto participant = alice->localParticipant();
  participant->setTrackSubscriptionPermissions(false);
  ASSERT_TRUE(eventually([&] { return server->subscriptionPermission(kRoom, "alice").has_value(); }));
  const std::string audioSid = participant->publishAudioTrack(LocalAudioTrack::createTrack())->sid().stringValue();
  ASSERT_TRUE(eventually([&] {
    auto tracks = server->tracks(kRoom, "alice");
    return tracks.size() == 1 && tracks[0].announced;
  }));

  test::RawParticipant bob(*server, server->mintToken("bob", kRoom), "&auto_subscribe=1");
  auto refused = bob.next([](const proto::SignalResponse& r) { return r.has_subscription_permission_update(); })
                     .subscription_permission_update();
  EXPECT_EQ(refused.participant_sid(), sidOf(*alice));
  EXPECT_EQ(refused.track_sid(), audioSid);
  EXPECT_FALSE(refused.allowed());
  EXPECT_TRUE(server->forwardedTracks(kRoom, "bob").empty());
  EXPECT_TRUE(server->subscribedTracks(kRoom, "bob").empty());

  ParticipantTrackPermission forBob;
  forBob.participantSid = bob.sid();
  forBob.allTracksAllowed = true;
  participant->setTrackSubscriptionPermissions(false, {forBob});
  auto allowed = bob.next([](const proto::SignalResponse& r) { return r.has_subscription_permission_update(); })
                     .subscription_permission_update();
  EXPECT_EQ(allowed.track_sid(), audioSid);
  EXPECT_TRUE(allowed.allowed());
  EXPECT_EQ(server->subscribedTracks(kRoom, "bob"), std::vector<std::string>{audioSid});
  EXPECT_TRUE(eventually([&] { return forwarded("bob", audioSid).has_value(); }));

  proto::SignalRequest request;
  request.mutable_subscription()->add_track_sids("TR_unknown");
  request.mutable_subscription()->set_subscribe(true);
  bob.send(request);
  auto answer =
      bob.next([](const proto::SignalResponse& r) { return r.has_subscription_response(); }).subscription_response();
  EXPECT_EQ(answer.track_sid(), "TR_unknown");
  EXPECT_EQ(answer.err(), proto::SE_TRACK_NOTFOUND);

  // Taking the permission back stops the forwarding.
  participant->setTrackSubscriptionPermissions(false);
  auto withdrawn = bob.next([](const proto::SignalResponse& r) { return r.has_subscription_permission_update(); })
                       .subscription_permission_update();
  EXPECT_FALSE(withdrawn.allowed());
  EXPECT_TRUE(eventually([&] { return !forwarded("bob", audioSid).has_value(); }));
}

// The publisher hears of each new subscription to its track. The
// publisher is raw (the signal client does not surface the response); an
// engine connection only writes its offer.
TEST_F(ServerForwardTest, ThePublisherHearsOfANewSubscription) {
  test::RawParticipant pat(*server, server->mintToken("pat", kRoom), "&auto_subscribe=0");
  proto::SignalRequest addTrack;
  addTrack.mutable_add_track()->set_cid("pat-microphone");
  addTrack.mutable_add_track()->set_name("microphone");
  addTrack.mutable_add_track()->set_type(proto::AUDIO);
  addTrack.mutable_add_track()->set_source(proto::MICROPHONE);
  pat.send(addTrack);
  const std::string sid =
      pat.next([](const proto::SignalResponse& r) { return r.has_track_published(); }).track_published().track().sid();

  auto& factory = rtc::PeerConnectionFactory::shared();
  factory.setAllowedLocalAddresses({"127.0.0.1"});
  auto writer = runBlocking(zentrel::Transport::create(rtc::Configuration{}, proto::PUBLISHER, true,
                                                          std::make_shared<test::IgnoredTransportEvents>()));
  rtc::RtpTransceiverInit sendOnly;
  sendOnly.direction = rtc::RtpTransceiverDirection::sendOnly;
  ASSERT_TRUE(writer->peerConnection()->addTransceiverWithTrack(
      factory.audioTrack(factory.audioSource({}), "pat-microphone"), sendOnly));
  auto offer = runBlocking(writer->createOffer());
  proto::SignalRequest request;
  request.mutable_offer()->set_type("offer");
  request.mutable_offer()->set_sdp(offer.sdp);
  pat.send(request);
  ASSERT_TRUE(eventually([&] {
    auto tracks = server->tracks(kRoom, "pat");
    return tracks.size() == 1 && tracks[0].announced;
  }));
  // Nobody else is there: nobody subscribed.
  proto::SignalRequest ping;
  ping.set_ping(1);
  pat.send(ping);
  EXPECT_TRUE(pat.next([](const proto::SignalResponse& r) {
                   return r.has_pong() || r.has_track_subscribed();
                 }).has_pong());

  test::RawParticipant sam(*server, server->mintToken("sam", kRoom), "&auto_subscribe=1");
  auto subscribed =
      pat.next([](const proto::SignalResponse& r) { return r.has_track_subscribed(); }).track_subscribed();
  EXPECT_EQ(subscribed.track_sid(), sid);
  EXPECT_EQ(server->subscribedTracks(kRoom, "sam"), std::vector<std::string>{sid});
  runBlocking(writer->close());
}

// A's unpublish takes the line off B's offer (inactive); B's connection
// stays up and the other track goes on. Here the publisher connection is
// the primary one: the server offers the subscriber connection only once
// there is something to forward.
TEST_F(ServerForwardTest, AnUnpublishedTrackLeavesTheSubscriber) {
  // The fixture's server is replaced before anyone joins, since join and the helpers use whatever
  // server points to.
  server->stop();
  auto options = test::testServerOptions();
  options.subscriberPrimary = false;
  server = test::startTestServer(test::Transport::plain, options);
  auto bob = join("bob");
  auto alice = join("alice");
  auto video = publishOneLayer(*alice, "camera");
  auto audio = alice->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack());
  const std::string videoSid = video->sid().stringValue();
  const std::string audioSid = audio->sid().stringValue();
  ASSERT_TRUE(eventually([&] { return forwardsPackets("bob", videoSid) && forwardsPackets("bob", audioSid); }, 30s));
  // Kept now because the server no longer lists the line after the unpublish, while the section
  // stays in the offer and is looked up by this mid.
  const std::string mid = forwarded("bob", videoSid)->mid;
  ASSERT_FALSE(mid.empty());
  EXPECT_TRUE(eventually([&] { return decodedFrames(*bob) > 0; }, 30s));

  alice->localParticipant()->unpublish(video);
  ASSERT_TRUE(eventually([&] { return !forwarded("bob", videoSid); }));
  EXPECT_TRUE(eventually([&] {
    return mediaSection(subscriberOffer(*bob), mid).find("a=inactive") != std::string::npos;
  }));
  // Counted after the video is gone, so growth shows that the audio survived the renegotiation.
  const auto audioPackets = forwarded("bob", audioSid)->packets;
  EXPECT_TRUE(eventually([&] { return forwardsPackets("bob", audioSid, audioPackets); }));
  EXPECT_EQ(ImplAccess::of(*bob).snapshot()->subscriber->connectionState(), rtc::PeerConnectionState::connected);

  // The server's own unpublish does the same for the audio.
  ASSERT_TRUE(server->unpublishTrack(kRoom, "alice", audioSid));
  EXPECT_TRUE(eventually([&] { return server->forwardedTracks(kRoom, "bob").empty(); }));
  EXPECT_TRUE(server->subscribedTracks(kRoom, "bob").empty());
}

// Twenty subscribers come and go while A publishes: every connection they
// caused is closed, and every engine connection, webrtcbin and forwarding
// line they caused is gone afterwards.
TEST_F(ServerForwardTest, SubscribersComingAndGoingLeaveNothingBehind) {
  auto alice = join("alice");
  const std::string videoSid = publishOneLayer(*alice, "camera")->sid().stringValue();
  const std::string audioSid =
      alice->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack())->sid().stringValue();
  ASSERT_TRUE(eventually([&] {
    auto tracks = server->tracks(kRoom, "alice");
    return tracks.size() == 2 && tracks[0].announced && tracks[1].announced;
  }, 30s));
  // Both baselines are taken once Alice's tracks are announced, so her own setup doesn't count as
  // a leftover. The two connections are hers.
  const int serverPeers = server->livePeerConnections();
  const auto engine = rtc::liveEngineObjects();
  EXPECT_EQ(serverPeers, 2);

  for (int cycle = 0; cycle < 20; ++cycle) {
    const std::string identity = "bob-" + std::to_string(cycle);
    // Made here and not with join, because the fixture would keep the room until TearDown and its
    // engine objects would still be counted.
    auto bob = Room::create();
    bob->connect(server->url(), server->mintToken(identity, kRoom));
    // Both tracks must really flow before Bob leaves, or a cycle could pass without ever creating
    // the lines whose removal is tested.
    ASSERT_TRUE(eventually([&] { return forwardsPackets(identity, videoSid) && forwardsPackets(identity, audioSid); },
                           30s))
        << identity;
    bob->disconnect();
    // One identity left means Alice alone, so the next cycle starts from the same state.
    ASSERT_TRUE(eventually([&] { return server->identities(kRoom).size() == 1; })) << identity;
    ASSERT_TRUE(eventually([&] { return bob->connectionState() == ConnectionState::disconnected; })) << identity;
  }
  // Closing goes on after a participant has left the list, so the counts are polled until they are
  // back at the baseline.
  EXPECT_TRUE(eventually([&] { return server->livePeerConnections() == serverPeers; }, 30s))
      << server->livePeerConnections();
  // A webrtcbin is finalized with its pipeline and every element in it, so
  // its count stands for the engine's memory.
  EXPECT_TRUE(eventually([&] { return rtc::liveEngineObjects() == engine; }, 30s))
      << rtc::liveEngineObjects().connections << " connections against " << engine.connections << ", "
      << rtc::liveEngineObjects().webrtcBins << " webrtcbins against " << engine.webrtcBins << ", "
      << rtc::liveEngineObjects().forwardingLines << " forwarding lines against " << engine.forwardingLines;
  // Alice's stream is still received.
  const auto received = server->tracks(kRoom, "alice");
  ASSERT_EQ(received.size(), 2u);
  const auto packets = received[0].streams.at(0).packets;
  EXPECT_TRUE(eventually([&] { return server->tracks(kRoom, "alice")[0].streams.at(0).packets > packets; }));
}

}  // namespace
}  // namespace zentrel
