/*
 * Tests publishing from a local participant against a real server started inside the test process.
 * The fixture starts the server, joins rooms to it with minted tokens and disconnects them before
 * the server stops. Each test then compares several views of one action: the local publication and
 * track, the server's record of the track and its incoming streams, the info another room holds,
 * and the delegate's event log. Local results are mostly checked at once after a call, while
 * whatever has to cross the connection is polled with `eventually`. Tracks are matched across
 * these views by the sid that publishing returns.
 */
#include <zentrel/buffer_capturer.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdp_sections.h"
#include "common/test_support.h"
#include "engine/audio_device_module.h"
#include "engine/peer_connection_factory.h"
#include "engine/video_pattern.h"
#include "participant/participant_impl.h"
#include "room/room_impl.h"
#include "session/transport.h"
#include "support/impl_access.h"
#include "participant/pattern_feeder.h"
#include "server/media_lines.h"
#include "test_server.h"
#include "track/local_video_track_impl.h"
#include "video/buffer_capturer_impl.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The small picture, for tests where the number of layers does not matter or simulcast is switched
// off.
constexpr int kWidth = 320;
constexpr int kHeight = 180;
// Three simulcast layers start at 960 pixels on the longer side.
constexpr int kSimulcastWidth = 960;
// Keeps the 16:9 shape of the small picture: 960 x 9 / 16 = 540.
constexpr int kSimulcastHeight = 540;
// Tokens are minted for this room and the server is queried under the same name, so both sides
// always mean the same room.
const std::string kRoom = "lobby";

// The local participant's events, one line each.
class ParticipantLog : public ParticipantDelegate, public test::Lines {
 public:
  // The wording matters: tests compare the whole log with literal lines such as "published
  // camera", so a change here has to be made there too.
  void localParticipantDidPublishTrack(const std::shared_ptr<LocalParticipant>&,
                                       const std::shared_ptr<LocalTrackPublication>& publication) override {
    add("published " + publication->name());
  }
  void localParticipantDidUnpublishTrack(const std::shared_ptr<LocalParticipant>&,
                                         const std::shared_ptr<LocalTrackPublication>& publication) override {
    add("unpublished " + publication->name());
  }
  // Tells muting and unmuting apart in the text, so the log shows the order of both. A mute that
  // comes from the server is logged here as well.
  void participantTrackPublicationDidUpdateIsMuted(const std::shared_ptr<Participant>&,
                                                   const std::shared_ptr<TrackPublication>& publication,
                                                   bool isMuted) override {
    add(std::string(isMuted ? "muted " : "unmuted ") + publication->name());
  }
};

// Finds the server's record of one track by sid. The result is a snapshot, so a caller that waits
// for a change has to call this again on each poll.
server::RoomManager::TrackView trackOf(const server::Server& server, const std::string& identity,
                                       const std::string& sid) {
  for (auto& track : server.tracks(kRoom, identity)) {
    if (track.info.sid() == sid) return track;
  }
  // An unknown sid yields a default view with an empty sid, no streams and no mute flag. Tests use
  // the empty sid to see that a track is gone; a wait for "not muted" alone would not notice.
  return {};
}

// Whether each of `rids` of the track has brought packets and a keyframe.
bool receivesAll(const server::Server& server, const std::string& identity, const std::string& sid,
                 const std::vector<std::string>& rids) {
  // One snapshot serves the whole loop, so the layers are judged at the same moment. A track that
  // is not there has no streams and fails at the first rid. A track without simulcast is asked for
  // with the single rid "".
  auto track = trackOf(server, identity, sid);
  for (const auto& rid : rids) {
    auto stream = std::find_if(track.streams.begin(), track.streams.end(), [&](const auto& s) { return s.rid == rid; });
    // The end check has to come first, as the other two conditions dereference the iterator.
    if (stream == track.streams.end() || stream->packets == 0 || stream->keyFrames == 0) return false;
  }
  return true;
}

// Audio has exactly one stream. The size is tested before the index, which makes this false, not
// undefined, while the track has no stream yet.
bool receivesAudio(const server::Server& server, const std::string& identity, const std::string& sid) {
  auto track = trackOf(server, identity, sid);
  return track.streams.size() == 1 && track.streams[0].packets > 0 && track.streams[0].frames > 0;
}

// Gives each test a server of its own and keeps the joined rooms alive until the test is over.
// Tests join through `join`, so that TearDown knows which rooms to disconnect.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the microphone with a generated 440 Hz tone, so audio can flow on a machine without
    // sound hardware. It is set before a room can join, because one test publishes its microphone
    // while connecting.
    rtc::VirtualAudioInput tone;
    tone.kind = rtc::VirtualAudioInput::Kind::tone;
    tone.frequency = 440;
    rtc::sharedAudioDeviceModule().setVirtualInput(tone);
    server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  }
  void TearDown() override {
    // Rooms leave while the server can still answer them. The null check covers a SetUp that
    // failed before the server was assigned, since GoogleTest runs TearDown even then.
    for (auto& room : rooms) room->disconnect();
    if (server) server->stop();
  }
  // Connects before returning, so callers use the local participant straight away. The default
  // grant is the one under which the tests publish; a narrower one can be passed to take that
  // right away.
  std::shared_ptr<Room> join(const std::string& identity, ConnectOptions connectOptions = {},
                             server::RoomGrant grant = {}) {
    auto room = Room::create();
    room->connect(server->url(), server->mintToken(identity, kRoom, std::chrono::hours(1), grant), connectOptions);
    // Recorded after connecting: a room whose connect throws is not in the list and is not
    // disconnected by TearDown.
    rooms.push_back(room);
    return room;
  }
  // Reaches into the track's internal state for its RTP sender, whose parameters the public track
  // does not offer to these tests.
  static std::shared_ptr<rtc::RtpSender> senderOf(const std::shared_ptr<Track>& track) {
    return ImplAccess::of(*track).state.get(&TrackInternalState::rtpSender);
  }
  // The track gets a name and a source but no size. Its size comes from the frames a PatternFeeder
  // puts into it.
  static std::shared_ptr<LocalVideoTrack> patternTrack(const std::string& name) {
    return LocalVideoTrack::createBufferTrack(name, TrackSource::camera);
  }
  // The sids announced for `identity` in the info another room has of it.
  static std::vector<std::string> announcedSids(Room& observer, const std::string& identity) {
    auto participants = observer.remoteParticipants();
    auto found = participants.find(ParticipantIdentity(identity));
    // An observer that has not heard of the identity yet gives an empty list, as does one without
    // info, so this can be polled from the start.
    if (found == participants.end()) return {};
    auto info = ImplAccess::of(*found->second).info();
    std::vector<std::string> sids;
    if (info) {
      for (const auto& track : info->tracks()) sids.push_back(track.sid());
    }
    // Sorted because the order of tracks in the info is not what the tests check. The expected
    // list has to be sorted as well before comparing.
    std::sort(sids.begin(), sids.end());
    return sids;
  }

  std::unique_ptr<server::Server> server;
  // Declared after the server and therefore destroyed before it, so the last references to the
  // rooms held here go first.
  std::vector<std::shared_ptr<Room>> rooms;
};

// A publishes a three-layer VP8 pattern and a tone; the server receives
// every layer and the audio, and B sees both tracks in A's info. Mute
// reaches the server, and so does a permission list; after an unpublish a
// second publish is received on the same connection.
TEST_F(PublishTest, PublishesSimulcastVideoAndAudioThenMutesUnpublishesAndPublishesAgain) {
  // Bob publishes nothing. He is there to see what is announced about alice, and later to be the
  // one participant named in her permission list.
  auto bob = join("bob");
  auto alice = join("alice");
  auto participant = alice->localParticipant();
  auto log = std::make_shared<ParticipantLog>();
  participant->addDelegate(log);

  auto camera = patternTrack("camera");
  // Starts before publishing, as the announced width and height checked below can come from the
  // frames alone. It runs to the end of the test, also after the track is unpublished.
  PatternFeeder feeder(camera, kSimulcastWidth, kSimulcastHeight);
  auto video = participant->publishVideoTrack(camera);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->name(), "camera");
  EXPECT_EQ(camera->publishState(), Track::PublishState::published);
  EXPECT_EQ(camera->trackState(), Track::TrackState::started);
  auto microphone = LocalAudioTrack::createTrack();
  auto audio = participant->publishAudioTrack(microphone);
  ASSERT_TRUE(audio);

  // The request said what the options said: layers, codec, red off.
  auto videoView = trackOf(*server, "alice", video->sid().stringValue());
  EXPECT_EQ(videoView.info.width(), static_cast<std::uint32_t>(kSimulcastWidth));
  EXPECT_EQ(videoView.info.height(), static_cast<std::uint32_t>(kSimulcastHeight));
  EXPECT_EQ(videoView.info.layers_size(), 3);
  EXPECT_EQ(videoView.info.source(), proto::CAMERA);
  auto audioView = trackOf(*server, "alice", audio->sid().stringValue());
  EXPECT_EQ(audioView.info.source(), proto::MICROPHONE);
  EXPECT_FALSE(audioView.info.disable_dtx());
  EXPECT_TRUE(audioView.info.disable_red());

  // A sid on the server shows that the track was accepted, not that media flows. This waits for
  // packets and a keyframe on each of the three layers.
  EXPECT_TRUE(eventually([&] { return receivesAll(*server, "alice", video->sid().stringValue(), {"q", "h", "f"}); },
                         30s));
  EXPECT_TRUE(eventually([&] { return receivesAudio(*server, "alice", audio->sid().stringValue()); }, 30s));
  std::vector<std::string> both = {video->sid().stringValue(), audio->sid().stringValue()};
  std::sort(both.begin(), both.end());
  EXPECT_TRUE(eventually([&] { return announcedSids(*bob, "alice") == both; }));
  // The offer names each track by the id its add-track request gave, on
  // the line the server paired it with, and says so at session level.
  {
    auto publisher = ImplAccess::of(*alice).snapshot()->publisher;
    ASSERT_TRUE(publisher);
    // Without a local description this is an empty string, in which the search below finds no line
    // and fails with a readable message.
    const std::string offer = publisher->localDescription().value_or(SessionDescription{}).sdp;
    const auto lines = server::parseMediaLines(offer);
    const std::pair<std::shared_ptr<Track>, std::shared_ptr<LocalTrackPublication>> published[] = {
        {camera, video}, {microphone, audio}};
    for (const auto& [track, publication] : published) {
      auto line = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& l) { return l.trackId == track->mediaTrackId(); });
      // Has to be fatal: the next line dereferences the iterator.
      ASSERT_NE(line, lines.end()) << offer;
      EXPECT_EQ(line->mid, trackOf(*server, "alice", publication->sid().stringValue()).info.mid()) << offer;
    }
    EXPECT_EQ(test::sdpSections(offer).at(0).values("msid-semantic").size(), 1u) << offer;
  }
  // Compares pointers, so the list must hold the very publication that publishVideoTrack returned,
  // not an equal one.
  EXPECT_EQ(participant->localVideoTracks(), std::vector<std::shared_ptr<LocalTrackPublication>>{video});
  // Simulcast keeps the resolution when the link runs short.
  EXPECT_EQ(senderOf(camera)->parameters().degradationPreference, rtc::DegradationPreference::maintainResolution);
  EXPECT_EQ(participant->localAudioTracks(), std::vector<std::shared_ptr<LocalTrackPublication>>{audio});

  // Publishing the same track again fails and leaves one publication.
  try {
    // The call must throw: ADD_FAILURE is reached only if it returns. An exception of another type
    // is not caught here, and GoogleTest reports it as a failure.
    participant->publishVideoTrack(camera);
    ADD_FAILURE() << "a second publish of one track succeeded";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
    EXPECT_EQ(e.message().value_or(""), "This track has already been published.");
  }
  EXPECT_EQ(participant->trackPublications().size(), 2u);

  audio->mute();
  // Waits for the mute to arrive before unmuting. Without this the server could pass through both
  // states between two polls, and the mute would not be seen.
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", audio->sid().stringValue()).info.muted(); }));
  audio->unmute();
  EXPECT_TRUE(eventually([&] { return !trackOf(*server, "alice", audio->sid().stringValue()).info.muted(); }));

  // Names bob by his sid and lists the audio track alone; together with the `false` below, the
  // camera is then open to nobody by this list.
  ParticipantTrackPermission onlyAudio;
  onlyAudio.participantSid = bob->localParticipant()->sid()->stringValue();
  onlyAudio.allowedTrackSids = {audio->sid().stringValue()};
  participant->setTrackSubscriptionPermissions(false, {onlyAudio});
  EXPECT_FALSE(participant->allParticipantsAllowed());
  // The flag above changes locally at once, but the list has to travel to the server. The check is
  // fatal because the optional is dereferenced next.
  ASSERT_TRUE(eventually([&] { return server->subscriptionPermission(kRoom, "alice").has_value(); }));
  auto permission = *server->subscriptionPermission(kRoom, "alice");
  EXPECT_FALSE(permission.all_participants());
  ASSERT_EQ(permission.track_permissions_size(), 1);
  EXPECT_EQ(permission.track_permissions(0).participant_sid(), onlyAudio.participantSid);
  ASSERT_EQ(permission.track_permissions(0).track_sids_size(), 1);
  EXPECT_EQ(permission.track_permissions(0).track_sids(0), audio->sid().stringValue());

  participant->unpublish(video);
  // Both states are read without waiting, so unpublish must have finished its local work when it
  // returns. The server's and bob's views follow later and are polled.
  EXPECT_EQ(camera->publishState(), Track::PublishState::unpublished);
  EXPECT_EQ(camera->trackState(), Track::TrackState::stopped);  // stopLocalTrackOnUnpublish
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", video->sid().stringValue()).info.sid().empty(); }));
  EXPECT_TRUE(eventually([&] { return announcedSids(*bob, "alice") == std::vector{audio->sid().stringValue()}; }));

  // A single-layer video published next is received, and the microphone
  // published before goes on being received.
  auto second = patternTrack("camera-2");
  PatternFeeder secondFeeder(second, kWidth, kHeight);
  VideoPublishOptions single;
  // Turns the three layers into one, whose rid is empty; that is why receivesAll is asked for {""}
  // below.
  single.simulcast = false;
  auto again = participant->publishVideoTrack(second, single);
  EXPECT_NE(again->sid(), video->sid());
  // The counterpart of the simulcast check above: with a single layer the preference is left
  // unset.
  EXPECT_FALSE(senderOf(second)->parameters().degradationPreference.has_value());
  EXPECT_TRUE(eventually([&] { return receivesAll(*server, "alice", again->sid().stringValue(), {""}); }, 30s));
  // Takes a baseline after the second video has arrived, so growth from here shows that the
  // renegotiation did not cut off the audio.
  const auto audioPackets = trackOf(*server, "alice", audio->sid().stringValue()).streams.at(0).packets;
  EXPECT_TRUE(eventually(
      [&] { return trackOf(*server, "alice", audio->sid().stringValue()).streams.at(0).packets > audioPackets; }));
  auto publisher = ImplAccess::of(*alice).snapshot()->publisher;
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->connectionState(), rtc::PeerConnectionState::connected);

  // Waits for at least six lines, not exactly six, so a surplus event ends the wait and shows up
  // in the comparison. The refused second publish must leave no line.
  EXPECT_TRUE(eventually([&] { return log->get().size() >= 6; }));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"published camera", "published microphone", "muted microphone",
                                                    "unmuted microphone", "unpublished camera",
                                                    "published camera-2"}));
}

// The server mutes, then unpublishes, A's microphone: A's publication
// follows, with its events, and the track stops.
TEST_F(PublishTest, TheServersMuteAndUnpublishReachThePublisher) {
  // The same room plays both parts: alice publishes, and the test then acts on her track through
  // the server object, as a moderator would.
  auto alice = join("alice");
  auto participant = alice->localParticipant();
  auto log = std::make_shared<ParticipantLog>();
  participant->addDelegate(log);
  auto microphone = LocalAudioTrack::createTrack();
  auto audio = participant->publishAudioTrack(microphone);
  const std::string sid = audio->sid().stringValue();
  // The server is told to mute by sid, so the test first waits until it has announced the track.
  ASSERT_TRUE(eventually([&] { return trackOf(*server, "alice", sid).announced; }));

  ASSERT_TRUE(server->muteTrack(kRoom, "alice", sid, true));
  // The mute has to reach the publication and the track beneath it, which keep separate answers to
  // isMuted.
  EXPECT_TRUE(eventually([&] { return audio->isMuted() && microphone->isMuted(); }));
  // Holds the unpublish back until the mute event is logged, which keeps the two server actions
  // apart and the expected order fixed.
  EXPECT_TRUE(eventually([&] { return log->get().size() >= 2; }));
  ASSERT_TRUE(server->unpublishTrack(kRoom, "alice", sid));
  EXPECT_TRUE(eventually([&] { return participant->trackPublications().empty(); }));
  EXPECT_TRUE(eventually([&] { return microphone->trackState() == Track::TrackState::stopped; }));
  EXPECT_TRUE(eventually([&] { return log->get().size() >= 3; }));
  // No "unmuted" line may appear between the two: a muted track is unpublished as it is.
  EXPECT_EQ(log->get(),
            (std::vector<std::string>{"published microphone", "muted microphone", "unpublished microphone"}));
}

// With the concurrent microphone the room connects with its microphone
// already published; without the grant to publish, publishing fails and
// leaves the track stopped.
TEST_F(PublishTest, TheConcurrentMicrophoneIsPublishedOnceConnectedAndPublishingNeedsTheGrant) {
  ConnectOptions withMicrophone;
  withMicrophone.enableMicrophone = true;
  auto alice = join("alice", withMicrophone);
  // Read without waiting: the microphone has to be published by the time connect returns, though
  // its audio may still take a while to flow.
  auto tracks = alice->localParticipant()->localAudioTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->name(), "microphone");
  EXPECT_EQ(tracks[0]->source(), TrackSource::microphone);
  EXPECT_TRUE(eventually([&] { return receivesAudio(*server, "alice", tracks[0]->sid().stringValue()); }, 30s));

  // Changes one right and keeps the defaults for the rest, so the viewer can still join and the
  // refusal comes from publishing.
  server::RoomGrant watchOnly;
  watchOnly.canPublish = false;
  auto viewer = join("viewer", {}, watchOnly);
  auto track = LocalAudioTrack::createTrack();
  try {
    viewer->localParticipant()->publishAudioTrack(track);
    ADD_FAILURE() << "published without the grant";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::insufficientPermissions);
    EXPECT_EQ(e.message().value_or(""), "Participant does not have permission to publish");
  }
  // A failed publish must not leave the track running, and no half-made publication may stay in
  // the participant's list.
  EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
  EXPECT_TRUE(viewer->localParticipant()->trackPublications().empty());
}

// Turning the microphone off mutes it and on again unmutes the same
// publication; turning a screen share off unpublishes it. Permissions set
// while not connected are kept and not sent.
TEST_F(PublishTest, SourcesTurnOnAndOffAndPermissionsWaitForAConnection) {
  // This room is not connected at any point, so the call below has no server to send to. It must
  // neither throw nor lose the setting.
  auto idle = Room::create();
  idle->localParticipant()->setTrackSubscriptionPermissions(false);
  EXPECT_FALSE(idle->localParticipant()->allParticipantsAllowed());

  auto alice = join("alice");
  auto participant = alice->localParticipant();
  auto microphone = participant->setMicrophone(true);
  ASSERT_TRUE(microphone);
  EXPECT_EQ(microphone->name(), "microphone");
  EXPECT_EQ(microphone->source(), TrackSource::microphone);
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", microphone->sid().stringValue()).announced; }));
  // Returns the same publication, which shows that switching off muted it and did not remove it.
  // Its sid stays valid for the server check below.
  EXPECT_EQ(participant->setMicrophone(false), microphone);
  EXPECT_TRUE(microphone->isMuted());
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", microphone->sid().stringValue()).info.muted(); }));
  EXPECT_EQ(participant->setMicrophone(true), microphone);
  EXPECT_FALSE(microphone->isMuted());
  // Still one publication after on, off and on: the second switch-on must not publish another
  // microphone.
  EXPECT_EQ(participant->localAudioTracks().size(), 1u);

  auto screen = LocalVideoTrack::createBufferTrack("screen", TrackSource::screenShareVideo);
  PatternFeeder feeder(screen, kWidth, kHeight);
  auto shared = participant->publishVideoTrack(screen);
  // The share was published with publishVideoTrack, so setScreenShare has to find it by its
  // source. It returns null because nothing is left to return after the unpublish.
  EXPECT_EQ(participant->setScreenShare(false), nullptr);
  EXPECT_TRUE(participant->localVideoTracks().empty());
  EXPECT_EQ(screen->publishState(), Track::PublishState::unpublished);
  // Switching off a share that is already gone is a quiet no-op, again with null.
  EXPECT_EQ(participant->setScreenShare(false), nullptr);
}

// Entering the background suspends the camera (muted, capture stopped) but
// not a broadcast screen share; the foreground brings the camera back.
TEST_F(PublishTest, TheBackgroundSuspendsTheCameraButNotABroadcastScreenShare) {
  // Two video tracks go through the same switch to the background. They differ in source and in
  // the broadcast flag, and just the camera may react.
  auto alice = join("alice");
  auto participant = alice->localParticipant();
  auto camera = patternTrack("camera");
  PatternFeeder cameraFeeder(camera, kWidth, kHeight);
  // Built through the implementation class because the broadcast flag is passed there. The factory
  // function supplies a buffer capturer, so the pattern feeder can drive this track like the
  // others.
  auto screen = LocalVideoTrack::Impl::create(
      "screen_share", TrackSource::screenShareVideo, false, /*isBroadcast=*/true,
      [](std::weak_ptr<rtc::VideoCapturerDelegate> delegate) -> std::shared_ptr<VideoCapturer> {
        return BufferCapturer::Impl::create(std::move(delegate), {});
      });
  PatternFeeder screenFeeder(screen, kWidth, kHeight);
  auto cameraPublication = participant->publishVideoTrack(camera);
  auto screenPublication = participant->publishVideoTrack(screen);

  // Called directly, in place of the notice a platform would give when the app leaves the screen.
  alice->applicationDidEnterBackground();
  EXPECT_TRUE(eventually([&] { return cameraPublication->isMuted(); }));
  EXPECT_TRUE(eventually([&] { return trackOf(*server, "alice", cameraPublication->sid().stringValue()).info.muted(); }));
  EXPECT_TRUE(eventually([&] { return camera->capturer()->captureState() == VideoCapturer::CapturerState::stopped; }));
  // Checked after the camera's suspension has been seen on both sides, not right after the call,
  // when an untouched screen share would prove little.
  EXPECT_FALSE(screenPublication->isMuted());
  EXPECT_EQ(screen->capturer()->captureState(), VideoCapturer::CapturerState::started);

  alice->applicationWillEnterForeground();
  // Mute and capture are waited for separately, since the unmuted publication alone would not show
  // that the capturer is running again.
  EXPECT_TRUE(eventually([&] { return !cameraPublication->isMuted(); }));
  EXPECT_TRUE(eventually([&] { return camera->capturer()->captureState() == VideoCapturer::CapturerState::started; }));
}

}  // namespace
}  // namespace zentrel
