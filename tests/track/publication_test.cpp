/*
 * Tests local and remote track publications against a fake room, without a server. A publication
 * is built from a server track record, then acted on through its public calls or its
 * implementation object. What it asks of the server ends up as text lines in the fake room's
 * requests, and what it tells delegates ends up as lines in the shared recorder. Much of this
 * happens after the call returns, so tests wait for a number of lines before comparing them. The
 * first half covers local publications, the second remote ones, whose existence follows the
 * participant records passed to setInfo.
 */
#include <zentrel/local_track_publication.h>

#include <zentrel/audio_custom_processing_delegate.h>
#include <zentrel/audio_manager.h>
#include <zentrel/errors.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_video_track.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/room_delegate.h>
#include <zentrel/video_capturer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "engine/peer_connection_factory.h"
#include "participant/participant_impl.h"
#include "support/block_on.h"
#include "support/impl_access.h"
#include "support/utils.h"
#include "track/local_track_publication_impl.h"
#include "track/local_video_track_impl.h"
#include "track/remote_video_track_impl.h"
#include "track/remote_track_publication_impl.h"
#include "video/buffer_capturer_impl.h"

namespace zentrel {
namespace {

using test::eventually;

// Turns each callback it overrides into one line that begins with "participant " or "room ". Tests
// pick one source with events.from(prefix), which gives the rest of the matching lines in order,
// so "room TR_V muted" is seen as "TR_V muted".
class Recorder : public ParticipantDelegate, public RoomDelegate {
 public:
  void participantTrackPublicationDidUpdateIsMuted(const std::shared_ptr<Participant>&,
                                                   const std::shared_ptr<TrackPublication>& publication,
                                                   bool muted) override {
    events.add("participant " + publication->sid().stringValue() + (muted ? " muted" : " unmuted"));
  }
  void roomParticipantTrackPublicationDidUpdateIsMuted(Room&, const std::shared_ptr<Participant>&,
                                                       const std::shared_ptr<TrackPublication>& publication,
                                                       bool muted) override {
    events.add("room " + publication->sid().stringValue() + (muted ? " muted" : " unmuted"));
  }
  void remoteParticipantDidPublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                        const std::shared_ptr<RemoteTrackPublication>& publication) override {
    events.add("participant published " + publication->sid().stringValue());
  }
  void remoteParticipantDidUnpublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                          const std::shared_ptr<RemoteTrackPublication>& publication) override {
    events.add("participant unpublished " + publication->sid().stringValue());
  }
  void participantDidSubscribeTrack(const std::shared_ptr<RemoteParticipant>&,
                                    const std::shared_ptr<RemoteTrackPublication>& publication) override {
    events.add("participant subscribed " + publication->sid().stringValue());
  }
  void participantDidFailToSubscribeTrackWithSid(const std::shared_ptr<RemoteParticipant>&, const TrackSid& sid,
                                                 const ZentrelError& error) override {
    events.add("participant failed " + sid.stringValue() + ": " + error.what());
  }
  void roomRemoteParticipantDidPublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                            const std::shared_ptr<RemoteTrackPublication>& publication) override {
    events.add("room published " + publication->sid().stringValue());
  }
  void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                        const std::shared_ptr<RemoteTrackPublication>& publication) override {
    events.add("room subscribed " + publication->sid().stringValue());
  }
  void roomParticipantDidFailToSubscribeTrackWithSid(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                     const TrackSid& sid, const ZentrelError& error) override {
    events.add("room failed " + sid.stringValue() + ": " + error.what());
  }
  test::Lines events;
};

// The room's side of publications: records the requests it is asked to
// send; the real one needs a server.
class FakeRoom : public ParticipantRoom {
 public:
  DataPublishOptions defaultDataPublishOptions() const override { return {}; }
  boost::asio::awaitable<void> send(proto::DataPacket) override { co_return; }
  // Reports success at once, before returning, so a caller that waits for done does not hang.
  void send(proto::DataPacket, std::function<void(std::exception_ptr)> done) override { done(nullptr); }
  boost::asio::awaitable<void> updateLocalParticipant(std::optional<std::string>, std::optional<std::string>,
                                                      std::optional<std::map<std::string, std::string>>) override {
    co_return;
  }
  std::shared_ptr<RpcEndpoint> rpcEndpoint() const override { return nullptr; }
  // Runs the event straight away on the calling thread. The room passed along is a real object
  // that the tests never connect; it is there because the delegate methods take a reference.
  void notify(std::function<void(RoomDelegate&, Room&)> event) override { event(*recorder, *room); }

  VideoPublishOptions defaultVideoPublishOptions() const override { return {}; }
  // Built anew on each call, so a change of adaptiveStream in the middle of a test shows in the
  // next options handed out.
  RoomOptions roomOptions() const override {
    RoomOptions options;
    options.adaptiveStream = adaptiveStream;
    return options;
  }
  // Stays connected throughout; a lost connection is played by failMute and failSettings, which
  // make single requests throw.
  ConnectionState connectionState() const override { return ConnectionState::connected; }
  // Publishing is tested against the real room and server.
  std::shared_ptr<Transport> publisher() const override { return nullptr; }
  // Unlike publisher(), which returns null, this throws, so code that cannot do without a
  // transport gets an error to handle.
  std::shared_ptr<Transport> requirePublisher() const override {
    throw ZentrelError(ZentrelErrorType::invalidState, "Publisher is nil");
  }
  void publisherShouldNegotiate() override {}
  boost::asio::awaitable<proto::TrackInfo> sendAddTrack(proto::AddTrackRequest) override {
    throw ZentrelError(ZentrelErrorType::invalidState, "not connected");
  }
  boost::asio::awaitable<void> sendSubscriptionPermission(bool, std::vector<ParticipantTrackPermission>) override {
    co_return;
  }
  boost::asio::awaitable<void> sendMuteTrack(std::string trackSid, bool muted) override {
    // As this is a coroutine, the error surfaces where the request is awaited, not where it is
    // created. It is thrown before the line is added, so a failed request leaves nothing in
    // requests.
    if (failMute) throw ZentrelError(ZentrelErrorType::invalidState, "connectionState is .disconnected");
    requests.add("mute " + trackSid + (muted ? " true" : " false"));
    co_return;
  }
  boost::asio::awaitable<void> sendUpdateLocalAudioTrack(std::string trackSid,
                                                         std::vector<proto::AudioTrackFeature> features) override {
    // Gives lines such as "features TR_A TF_NO_DTX TF_ECHO_CANCELLATION", with the features in the
    // order received, so the tests also pin that order.
    std::string line = "features " + trackSid;
    for (auto feature : features) line += " " + proto::AudioTrackFeature_Name(feature);
    requests.add(line);
    co_return;
  }
  boost::asio::awaitable<void> sendUpdateVideoLayers(std::string trackSid,
                                                     std::vector<proto::VideoLayer> layers) override {
    std::string line = "layers " + trackSid;
    for (const auto& layer : layers) {
      // One part per layer, as in "LOW:320x180 MEDIUM:640x360".
      line += " " + proto::VideoQuality_Name(layer.quality()) + ":" + std::to_string(layer.width()) + "x" +
              std::to_string(layer.height());
    }
    requests.add(line);
    co_return;
  }

  boost::asio::awaitable<void> sendUpdateSubscription(std::string participantSid, std::string trackSid,
                                                      bool subscribe) override {
    // An empty participant sid would still be recorded here, so a test can tell that the
    // publication itself held the request back.
    requests.add("subscribe " + participantSid + " " + trackSid + (subscribe ? " true" : " false"));
    co_return;
  }
  boost::asio::awaitable<void> sendUpdateTrackSettings(std::string trackSid, bool isEnabled, std::int32_t width,
                                                       std::int32_t height, proto::VideoQuality quality,
                                                       std::uint32_t fps) override {
    // Fails before recording, like sendMuteTrack. A successful request reads "settings TR_V
    // enabled 320x180 HIGH 15", where 0x0 and a final 0 stand for no size and no frame rate asked
    // for.
    if (failSettings) throw ZentrelError(ZentrelErrorType::invalidState, "connectionState is .disconnected");
    requests.add("settings " + trackSid + (isEnabled ? " enabled " : " disabled ") + std::to_string(width) + "x" +
                 std::to_string(height) + " " + proto::VideoQuality_Name(quality) + " " + std::to_string(fps));
    co_return;
  }
  std::shared_ptr<Transport> subscriber() const override { return nullptr; }

  // One recorder serves both roles: the fixtures add it to the participant as a delegate, and
  // notify hands it the room's events.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Room> room = Room::create();
  // Atomic because the test changes these flags while requests may be running on another thread.
  std::atomic<bool> failMute{false};
  std::atomic<bool> failSettings{false};
  std::atomic<bool> adaptiveStream{false};
  test::Lines requests;
};

// Muted, simulcast, mime type and encryption are left unset, so refreshing a publication with such
// a record also clears what an earlier record said about them.
proto::TrackInfo videoInfo(std::string sid, std::uint32_t width = 1280, std::uint32_t height = 720) {
  proto::TrackInfo info;
  info.set_sid(std::move(sid));
  info.set_type(proto::VIDEO);
  info.set_source(proto::CAMERA);
  info.set_name("camera");
  info.set_width(width);
  info.set_height(height);
  return info;
}

// Goes through the base class, where the implementation object is reached, and then casts down
// without a check. That holds because the publications passed in come from
// LocalTrackPublicationImpl::create.
LocalTrackPublicationImpl& implOf(LocalTrackPublication& publication) {
  return static_cast<LocalTrackPublicationImpl&>(ImplAccess::of(static_cast<TrackPublication&>(publication)));
}

class PublicationTest : public ::testing::Test {
 protected:
  // With the recorder on the participant as well as behind the fake room, one change of mute state
  // yields two lines, one from each side.
  void SetUp() override { participant->addDelegate(fakeRoom->recorder); }

  // Skips the add-track request and the transport: the publication is made straight from the
  // record and the track is attached by hand. A null track is allowed and leaves the publication
  // without one.
  std::shared_ptr<LocalTrackPublication> publish(const proto::TrackInfo& info, std::shared_ptr<Track> track) {
    auto publication = LocalTrackPublicationImpl::create(info, participant);
    implOf(*publication).setTrack(std::move(track));
    return publication;
  }

  // Must stay above participant, whose initializer uses it; members are initialized in the order
  // of declaration.
  std::shared_ptr<FakeRoom> fakeRoom = std::make_shared<FakeRoom>();
  std::shared_ptr<LocalParticipant> participant = Participant::Impl::makeLocal(fakeRoom);
};

// The capturer stops and starts within the call, while the request and the events follow later.
// That is why the capture state is checked directly and the rest only after a wait.
TEST_F(PublicationTest, MuteSendsTheRequestAndTellsBothDelegatesOnce) {
  auto track = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
  track->start();
  auto publication = publish(videoInfo("TR_V"), track);

  publication->mute();
  EXPECT_TRUE(publication->isMuted());
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::stopped);
  // Two lines are one mute as seen by the participant and the room. Events depend on the request
  // having succeeded, so once they are here the request can be read without a further wait.
  ASSERT_TRUE(eventually([&] { return fakeRoom->recorder->events.size() == 2; }));
  EXPECT_EQ(fakeRoom->requests.get(), std::vector<std::string>{"mute TR_V true"});

  // Muting again sends nothing: the unmute's request comes next.
  publication->mute();
  publication->unmute();
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::started);
  ASSERT_TRUE(eventually([&] { return fakeRoom->recorder->events.size() == 4; }));
  EXPECT_EQ(fakeRoom->requests.get(), (std::vector<std::string>{"mute TR_V true", "mute TR_V false"}));
  // Each source is compared on its own, so the order between participant and room lines is left
  // open.
  for (const std::string from : {"participant ", "room "}) {
    EXPECT_EQ(fakeRoom->recorder->events.from(from), (std::vector<std::string>{"TR_V muted", "TR_V unmuted"})) << from;
  }
  track->stop();
}

// The local mute holds even when the server cannot be told; just the events are dropped. The later
// unmute succeeds, so its events must be the first in the list.
TEST_F(PublicationTest, AFailedMuteRequestSuppressesTheEvents) {
  test::LogCapture logs;
  auto track = LocalAudioTrack::createTrack();
  auto publication = publish(videoInfo("TR_A"), track);
  fakeRoom->failMute = true;
  publication->mute();
  EXPECT_TRUE(track->isMuted());
  // The flag is cleared only after the failure was logged; clearing it earlier could let the mute
  // request through.
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to send mute track"); }));
  fakeRoom->failMute = false;
  publication->unmute();
  ASSERT_TRUE(eventually([&] { return fakeRoom->recorder->events.size() >= 2; }));
  for (const std::string from : {"participant ", "room "}) {
    EXPECT_EQ(fakeRoom->recorder->events.from(from), std::vector<std::string>{"TR_A unmuted"}) << from;
  }
}

// Covers both ways of having no local track: none at all, and one that was received. The error
// comes out of mute() itself, not later from the request.
TEST_F(PublicationTest, MuteWithoutALocalTrackFails) {
  auto remote = RemoteVideoTrack::Impl::create(
      "remote", TrackSource::camera,
      rtc::PeerConnectionFactory::shared().videoTrack(rtc::PeerConnectionFactory::shared().videoSource(false),
                                                      makeUuid()),
      false);
  // Both entries are spelled as pointers to Track, since the braced list needs a single element
  // type.
  for (std::shared_ptr<Track> track : {std::shared_ptr<Track>(), std::shared_ptr<Track>(remote)}) {
    auto publication = publish(videoInfo("TR_X"), track);
    try {
      publication->mute();
      ADD_FAILURE() << "mute succeeded";
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
      EXPECT_NE(std::string(e.what()).find("track is nil or not a LocalTrack"), std::string::npos) << e.what();
    }
  }
}

TEST_F(PublicationTest, MadeAndRefreshedFromTheServerRecord) {
  proto::TrackInfo info = videoInfo("TR_1");
  info.set_muted(true);
  info.set_simulcast(true);
  info.set_mime_type("video/VP8");
  info.set_encryption(proto::Encryption_TypeEnum_GCM);
  auto publication = LocalTrackPublicationImpl::create(info, participant);
  EXPECT_EQ(publication->sid().stringValue(), "TR_1");
  EXPECT_EQ(publication->kind(), TrackKind::video);
  EXPECT_EQ(publication->source(), TrackSource::camera);
  EXPECT_EQ(publication->dimensions(), (Dimensions{1280, 720}));
  EXPECT_TRUE(publication->isMuted());  // the server's word, without a track
  EXPECT_TRUE(publication->isSimulcasted());
  EXPECT_EQ(publication->encryptionType(), EncryptionType::gcm);
  EXPECT_EQ(publication->streamState(), StreamState::active);
  EXPECT_FALSE(publication->isSubscribed());

  // Shared with the callback, which may still run after the test's own variables are gone.
  auto changes = std::make_shared<std::atomic<int>>(0);
  auto token = publication->observeChanges([changes] { ++*changes; });
  // The new record replaces the old one as a whole: size, mute flag, simulcast and mime type
  // differ at once, yet one notification is expected. The mime type checked below becomes empty
  // because the new record has none.
  implOf(*publication).refresh(videoInfo("TR_1", 640, 360));
  EXPECT_EQ(publication->dimensions(), (Dimensions{640, 360}));
  EXPECT_TRUE(eventually([&] { return changes->load() == 1; }));
  token->cancel();
  EXPECT_EQ(publication->mimeType(), "");

  // An odd record: a type that is neither audio nor video, and a width without a height. The kind
  // falls back to none, and no dimensions are reported instead of 10x0.
  proto::TrackInfo data;
  data.set_sid("TR_D");
  data.set_type(proto::DATA);
  data.set_width(10);
  auto odd = LocalTrackPublicationImpl::create(data, participant);
  EXPECT_EQ(odd->kind(), TrackKind::none);
  EXPECT_EQ(odd->dimensions(), std::nullopt);
}

// A sender needs a connection, not a negotiated one.
struct Sender {
  std::shared_ptr<rtc::PeerConnection> pc = rtc::PeerConnectionFactory::shared().peerConnection({}, {}, {});
  std::shared_ptr<rtc::RtpSender> sender;
  // Adds a send-only transceiver with one encoding per rid, in the order given. Bit rate, frame
  // rate and scale are filled in on purpose, so that a test can see them being cleared.
  Sender(std::shared_ptr<rtc::MediaStreamTrack> track, std::vector<std::string> rids) {
    rtc::RtpTransceiverInit init;
    init.direction = rtc::RtpTransceiverDirection::sendOnly;
    for (auto& rid : rids) {
      rtc::RtpEncodingParameters encoding;
      encoding.rid = rid;
      encoding.maxBitrateBps = 1'000'000;
      encoding.maxFramerate = 30;
      encoding.scaleResolutionDownBy = 1;
      init.sendEncodings.push_back(encoding);
    }
    sender = pc->addTransceiverWithTrack(std::move(track), init)->sender();
  }
  // Closes the connection explicitly when the test ends, on failed assertions too, since those
  // return from the test body.
  ~Sender() { pc->close(); }
};

TEST_F(PublicationTest, ABurstOfCaptureSizesRewritesTheSenderOnce) {
  auto track = LocalVideoTrack::createBufferTrack("camera", TrackSource::camera);
  auto& trackImpl = ImplAccess::of(static_cast<Track&>(*track));
  Sender sender(trackImpl.mediaTrack, {"q", "h", "f"});
  // The sender is in place before the publication takes the track. No transport is needed, because
  // the test looks at the sender's parameters and not at a negotiation.
  trackImpl.setTransportAndSender(nullptr, sender.sender);
  auto publication = publish(videoInfo("TR_V"), track);

  // Sizes are set on the capturer without pushing frames. They follow one another faster than the
  // publication reacts, so only the last, 640x360, should have an effect.
  for (Dimensions size : {Dimensions{1280, 720}, Dimensions{960, 540}, Dimensions{640, 360}}) {
    track->capturer()->setDimensions(size);
  }
  ASSERT_TRUE(eventually([&] { return fakeRoom->requests.size() >= 1; }));
  // The request describes 640x360 with two layers, the full size and half of it. Layers for
  // 1280x720 or 960x540 would show that an earlier size had been acted on.
  EXPECT_EQ(fakeRoom->requests.get(), std::vector<std::string>{"layers TR_V LOW:320x180 MEDIUM:640x360"});

  // The order is that of the rids passed in: q, h, f. Encodings 0 and 1 match the two layers
  // above; encoding 2 has no layer left.
  const auto encodings = sender.sender->parameters().encodings;
  ASSERT_EQ(encodings.size(), 3u);
  EXPECT_TRUE(encodings[0].isActive);
  EXPECT_TRUE(encodings[1].isActive);
  // "f" is not among the encodings of 640x360: off, and nothing of it kept.
  EXPECT_FALSE(encodings[2].isActive);
  EXPECT_EQ(encodings[2].scaleResolutionDownBy, std::nullopt);
  EXPECT_EQ(encodings[2].maxBitrateBps, std::nullopt);
  EXPECT_EQ(encodings[2].maxFramerate, std::nullopt);

  // A recompute of its own is the next request: the burst made only one.
  test::runBlocking(implOf(*publication).recomputeSenderParameters());
  ASSERT_TRUE(eventually([&] { return fakeRoom->requests.size() >= 2; }));
  EXPECT_EQ(fakeRoom->requests.size(), 2u);
}

// Just its name matters here: it makes the publication announce TF_ENHANCED_NOISE_CANCELLATION.
// The audio callbacks do nothing.
class NamedProcessing : public AudioCustomProcessingDelegate {
 public:
  std::optional<std::string> audioProcessingName() const override { return "zentrel_krisp_noise_cancellation"; }
  void audioProcessingInitializeSampleRateChannels(int, int) override {}
  void audioProcessingProcessAudioBuffer(ZTAudioBuffer&) override {}
  void audioProcessingRelease() override {}
};

// The features come from three places: dtx = false gives TF_NO_DTX, the capture options give echo
// cancellation and noise suppression, and the processing installed in the audio manager adds the
// last one.
TEST_F(PublicationTest, AudioFeaturesAreAnnouncedWhenTheyChange) {
  AudioCaptureOptions options;
  options.echoCancellation = true;
  options.noiseSuppression = true;
  auto track = LocalAudioTrack::createTrack("microphone", options);
  AudioPublishOptions publishOptions;
  publishOptions.dtx = false;
  // Set before publishing, because attaching the track already announces the features, and the
  // first request is expected to contain TF_NO_DTX.
  ImplAccess::of(static_cast<Track&>(*track)).setPublishOptions(publishOptions);
  proto::TrackInfo info;
  info.set_sid("TR_A");
  info.set_type(proto::AUDIO);
  auto publication = publish(info, track);
  ASSERT_TRUE(eventually([&] { return fakeRoom->requests.size() >= 1; }));

  // The same set again sends nothing; a new processing's feature is next.
  implOf(*publication).sendAudioTrackFeatures();
  auto processing = std::make_shared<NamedProcessing>();
  // Nothing is called on the publication here; it has to notice the change in the shared audio
  // manager by itself.
  AudioManager::shared().setCapturePostProcessingDelegate(processing);
  ASSERT_TRUE(eventually([&] { return fakeRoom->requests.size() >= 2; }));
  // The audio manager is shared by the whole process, so the delegate is removed again for the
  // tests that follow. Removing it changes the features once more, so the checks below look at the
  // first two requests and not at the full list.
  AudioManager::shared().setCapturePostProcessingDelegate(nullptr);
  EXPECT_EQ(fakeRoom->requests.get()[0], "features TR_A TF_NO_DTX TF_ECHO_CANCELLATION TF_NOISE_SUPPRESSION");
  EXPECT_EQ(fakeRoom->requests.get()[1],
            "features TR_A TF_NO_DTX TF_ECHO_CANCELLATION TF_NOISE_SUPPRESSION TF_ENHANCED_NOISE_CANCELLATION");
}

std::shared_ptr<LocalVideoTrack> broadcastTrack() {
  return LocalVideoTrack::Impl::create("screen_share", TrackSource::screenShareVideo, false, true,
                                       [](std::weak_ptr<rtc::VideoCapturerDelegate> delegate)
                                           -> std::shared_ptr<VideoCapturer> {
                                         // A buffer capturer takes the place of a screen recorder,
                                         // so the test can start and stop capture itself. It gets
                                         // a weak pointer to its delegate and does not keep it
                                         // alive.
                                         return BufferCapturer::Impl::create(std::move(delegate), {});
                                       });
}

// Both tracks go through the same suspend and resume. The camera is muted and comes back; the
// broadcast must stay unmuted throughout, and resuming it has nothing to undo.
TEST_F(PublicationTest, BackgroundSuspendsVideoButNeverABroadcast) {
  struct Case {
    std::string name;
    std::shared_ptr<LocalVideoTrack> track;
    bool suspended;
  };
  for (const Case& c : {Case{"camera", LocalVideoTrack::createBufferTrack("camera", TrackSource::camera), true},
                        Case{"broadcast", broadcastTrack(), false}}) {
    c.track->start();
    auto publication = publish(videoInfo("TR_" + c.name), c.track);
    auto& impl = implOf(*publication);
    // Waits for the suspension to finish, so the state can be checked at once without polling.
    test::runBlocking(impl.suspend());
    EXPECT_EQ(impl.isSuspended(), c.suspended) << c.name;
    EXPECT_EQ(c.track->isMuted(), c.suspended) << c.name;
    test::runBlocking(impl.resume());
    EXPECT_FALSE(impl.isSuspended()) << c.name;
    EXPECT_FALSE(c.track->isMuted()) << c.name;
    // For the camera this shows that capture was started again, for the broadcast that it is still
    // running.
    EXPECT_EQ(c.track->capturer()->captureState(), VideoCapturer::CapturerState::started) << c.name;
    c.track->stop();
  }
}

TEST_F(PublicationTest, TheEndOfABroadcastUnpublishesItsPublication) {
  auto track = broadcastTrack();
  track->start();
  auto publication = publish(videoInfo("TR_S"), track);
  auto unpublished = std::make_shared<test::Lines>();
  // The handler takes the place of the real unpublishing, so the test learns which publication
  // asked to be removed. It shares ownership of the list because it is called later, possibly from
  // another thread.
  implOf(*publication).setUnpublishHandler([unpublished](const std::shared_ptr<LocalTrackPublication>& p) {
    unpublished->add(p->sid().stringValue());
  });
  // Stopping the capturer directly stands for a broadcast that ended by itself; neither the track
  // nor the publication is told.
  track->capturer()->stopCapture();
  EXPECT_TRUE(eventually([&] { return unpublished->size() == 1; }));
  EXPECT_EQ(unpublished->get(), std::vector<std::string>{"TR_S"});
}

// -- Received publications -------------------------------------------------------

proto::ParticipantInfo remoteInfo(std::vector<proto::TrackInfo> tracks, std::string sid = "PA_alice") {
  // A record is the participant's full state, so a track left out of the next one counts as
  // dropped. An empty sid makes a participant that the server has not named yet.
  proto::ParticipantInfo info;
  info.set_sid(std::move(sid));
  info.set_identity("alice");
  for (auto& track : tracks) *info.add_tracks() = std::move(track);
  return info;
}

// The track's own id is a fresh uuid and matches no publication, so attaching has to go by the sid
// passed separately.
std::shared_ptr<rtc::MediaStreamTrack> engineVideoTrack() {
  auto& factory = rtc::PeerConnectionFactory::shared();
  return factory.videoTrack(factory.videoSource(false), makeUuid());
}

class RemotePublicationTest : public ::testing::Test {
 protected:
  // The recorder is added after the participant exists, so it misses participant events about
  // tracks in the first record. Tests that check publish events therefore start from an empty
  // record and add tracks with setInfo.
  std::shared_ptr<RemoteParticipant> makeRemote(const proto::ParticipantInfo& info,
                                                ConnectionState state = ConnectionState::connected) {
    auto remote = Participant::Impl::makeRemote(fakeRoom, info, state);
    remote->addDelegate(fakeRoom->recorder);
    return remote;
  }
  // Returns null if there is no publication with this sid, which the tests use to check removal.
  // The map is kept in a local variable so that the iterator stays valid.
  static std::shared_ptr<RemoteTrackPublication> publication(const Participant& participant, const std::string& sid) {
    auto publications = participant.trackPublications();
    auto found = publications.find(sid);
    return found == publications.end() ? nullptr : std::dynamic_pointer_cast<RemoteTrackPublication>(found->second);
  }
  std::shared_ptr<FakeRoom> fakeRoom = std::make_shared<FakeRoom>();
};

// The publications follow the server's record: a new track is announced
// only while connected, a dropped one is unpublished with its event.
TEST_F(RemotePublicationTest, PublicationsFollowTheRecordAndAreAnnouncedOnlyWhenConnected) {
  auto remote = makeRemote(remoteInfo({}));
  ImplAccess::of(*remote).setInfo(remoteInfo({videoInfo("TR_A")}), ConnectionState::connected);
  ASSERT_TRUE(publication(*remote, "TR_A"));
  EXPECT_EQ(publication(*remote, "TR_A")->subscriptionState(), SubscriptionState::unsubscribed);
  // TR_B arrives while reconnecting: the publication is created, but no event may follow, not even
  // later when the connection is back.
  ImplAccess::of(*remote).setInfo(remoteInfo({videoInfo("TR_A"), videoInfo("TR_B")}),
                                  ConnectionState::reconnecting);
  ASSERT_TRUE(publication(*remote, "TR_B"));
  // This record lacks TR_A, which unpublishes it, and still has TR_B, which is already known and
  // so is not announced now either.
  ImplAccess::of(*remote).setInfo(remoteInfo({videoInfo("TR_B")}), ConnectionState::connected);
  ASSERT_TRUE(eventually([&] { return fakeRoom->recorder->events.from("participant ").size() >= 2; }));
  EXPECT_EQ(fakeRoom->recorder->events.from("participant "),
            (std::vector<std::string>{"published TR_A", "unpublished TR_A"}));
  // The longer prefix narrows the lines to publish events of the room, where TR_B must be missing
  // as well.
  EXPECT_EQ(fakeRoom->recorder->events.from("room published "), std::vector<std::string>{"TR_A"});
  EXPECT_FALSE(publication(*remote, "TR_A"));
  EXPECT_TRUE(publication(*remote, "TR_B"));
}

// A received track attaches to its publication and takes the server's mute
// flag; one without a publication is reported to both delegate sets once.
TEST_F(RemotePublicationTest, AReceivedTrackAttachesToItsPublicationOrIsReportedAsAFailure) {
  auto muted = videoInfo("TR_V");
  muted.set_muted(true);
  // Delegates are added after creation: the track comes with the next record.
  auto remote = makeRemote(remoteInfo({}));
  ImplAccess::of(*remote).setInfo(remoteInfo({muted}), ConnectionState::connected);
  try {
    // blockOn runs the coroutine to its end and rethrows its error here. The missing sid is tried
    // first, which puts the failure between the publish and subscribe lines compared below.
    blockOn(addSubscribedMediaTrack(remote, engineVideoTrack(), nullptr, "TR_missing"));
    ADD_FAILURE() << "attached to a missing publication";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
    EXPECT_NE(std::string(e.what()).find("Could not find published track with sid: TR_missing"), std::string::npos)
        << e.what();
  }
  blockOn(addSubscribedMediaTrack(remote, engineVideoTrack(), nullptr, "TR_V"));
  auto received = publication(*remote, "TR_V");
  ASSERT_TRUE(received && received->track());
  EXPECT_TRUE(std::dynamic_pointer_cast<RemoteVideoTrack>(received->track()));
  EXPECT_TRUE(received->track()->isMuted());
  EXPECT_EQ(received->track()->sid(), TrackSid("TR_V"));
  EXPECT_EQ(received->subscriptionState(), SubscriptionState::subscribed);
  EXPECT_TRUE(received->isEnabled());  // without adaptive stream the track is wanted whole
  // Three events, published, failed and subscribed, arrive from two sides, which makes six lines.
  ASSERT_TRUE(eventually([&] { return fakeRoom->recorder->events.size() >= 6; }))
      << testing::PrintToString(fakeRoom->recorder->events.get());
  for (const std::string from : {"participant ", "room "}) {
    EXPECT_EQ(fakeRoom->recorder->events.from(from),
              (std::vector<std::string>{
                  "published TR_V",
                  "failed TR_missing: Invalid state(Could not find published track with sid: TR_missing)",
                  "subscribed TR_V"}))
        << from;
  }
}

// Settings are sent only without adaptive stream and while subscribed; an
// equal value sends nothing, and a failed send keeps the previous settings
// without an error.
TEST_F(RemotePublicationTest, TrackSettingsFollowTheModeAndAFailedSendKeepsThePreviousOnes) {
  auto remote = makeRemote(remoteInfo({videoInfo("TR_V")}));
  auto received = publication(*remote, "TR_V");
  // True only for the expected error type and text, so neither a successful call nor another error
  // can pass as a refusal.
  auto refused = [&] {
    try {
      received->setVideoQuality(VideoQuality::high);
      return false;
    } catch (const ZentrelError& e) {
      return e.type() == ZentrelErrorType::invalidState &&
             std::string(e.what()).find("adaptiveStream must be disabled and track must be subscribed") !=
                 std::string::npos;
    }
  };
  EXPECT_TRUE(refused()) << "not subscribed";
  // Subscribing comes before adaptive stream is turned on, so each of the two refusals has one
  // cause of its own.
  blockOn(addSubscribedMediaTrack(remote, engineVideoTrack(), nullptr, "TR_V"));
  fakeRoom->adaptiveStream = true;
  EXPECT_TRUE(refused()) << "adaptive stream";
  fakeRoom->adaptiveStream = false;

  received->setVideoQuality(VideoQuality::low);  // the current value
  received->setVideoQuality(VideoQuality::high);
  // Read without waiting: by the time the setter returns, its request has been sent. One line for
  // two calls shows that setting low, the value already held, sent nothing.
  EXPECT_EQ(fakeRoom->requests.get(), std::vector<std::string>{"settings TR_V enabled 0x0 HIGH 0"});
  // The callback forms send the same way and report when the send is done.
  std::promise<std::exception_ptr> fpsDone;
  // A null exception pointer means success. Waiting on the future also keeps fpsDone alive until
  // the callback, which refers to it, has run.
  received->setPreferredFPS(15, [&](std::exception_ptr e) { fpsDone.set_value(e); });
  EXPECT_FALSE(fpsDone.get_future().get());
  std::promise<std::exception_ptr> sizeDone;
  received->setPreferredDimensions({320, 180}, [&](std::exception_ptr e) { sizeDone.set_value(e); });
  EXPECT_FALSE(sizeDone.get_future().get());
  // Each request carries the complete settings, so the quality set first and then the frame rate
  // reappear in the later lines.
  EXPECT_EQ(fakeRoom->requests.get(),
            (std::vector<std::string>{"settings TR_V enabled 0x0 HIGH 0", "settings TR_V enabled 0x0 HIGH 15",
                                      "settings TR_V enabled 320x180 HIGH 15"}));
  // From here the fake throws on the request. The call must not pass that on, and the settings
  // must still read 320x180 and high, not the 640x360 that was refused.
  fakeRoom->failSettings = true;
  received->setPreferredDimensions({640, 360});
  EXPECT_EQ(received->trackSettings().dimensions, (Dimensions{320, 180}));
  EXPECT_EQ(received->trackSettings().videoQuality, VideoQuality::high);
}

// Subscribing asks the server once per change; a participant without a sid
// cannot be asked for.
TEST_F(RemotePublicationTest, SubscribingSendsOnlyChangesAndNeedsTheParticipantsSid) {
  auto remote = makeRemote(remoteInfo({videoInfo("TR_V")}));
  auto received = publication(*remote, "TR_V");
  // Three calls, two requests: the second true repeats what was already asked for.
  received->setSubscribed(true);
  received->setSubscribed(true);
  received->setSubscribed(false);
  EXPECT_EQ(fakeRoom->requests.get(),
            (std::vector<std::string>{"subscribe PA_alice TR_V true", "subscribe PA_alice TR_V false"}));

  auto anonymous = makeRemote(remoteInfo({videoInfo("TR_W")}, ""));
  publication(*anonymous, "TR_W")->setSubscribed(true);
  // The count stays at the two requests from before. The fake records a subscription without
  // looking at the sid, so a third line would mean that the publication had sent one.
  EXPECT_EQ(fakeRoom->requests.size(), 2u);
}

}  // namespace
}  // namespace zentrel
