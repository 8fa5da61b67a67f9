// The broadcast variant of screen sharing from end to end: the extension
// program streams a test pattern to this process, whose room is connected
// to the local server with the bundle set up for the extension. Nobody
// publishes by hand: the broadcast's start does, and its end unpublishes.
// A viewer in a second room of this process sees the screen and hears the
// app audio.
#include <zentrel/app_group_container.h>
#include <zentrel/audio_manager.h>
#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/audio_renderer.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/bundle_info.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/main_screen.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/video_renderer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/broadcast_host.h"
#include "common/child_process.h"
#include "common/test_support.h"
#include "engine/tone_analyzer.h"
#include "frame_stamp.h"
#include "platform/broadcast_bundle_info.h"
#include "test_server.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;

constexpr const char* group = "group.io.zentrel.example";
const std::string extensionProgram = ZENTREL_EXTENSION;
const std::string kRoom = "broadcast";
constexpr Dimensions kScreen{320, 180};

server::RoomManager::TrackView trackOf(const server::Server& server, const std::string& identity,
                                       const std::string& sid) {
  for (auto& track : server.tracks(kRoom, identity)) {
    if (track.info.sid() == sid) return track;
  }
  return {};
}

bool receivesKeyFrames(const server::Server& server, const std::string& identity, const std::string& sid) {
  const auto track = trackOf(server, identity, sid);
  for (const auto& stream : track.streams) {
    if (stream.packets > 0 && stream.keyFrames > 0) return true;
  }
  return false;
}

constexpr const char* ignoredOptionsWarning =
    "Ignoring screen capture options passed to local participant's "
    "`set(source:enabled:captureOptions:publishOptions:)`; using room defaults instead.";
constexpr const char* roomDefaultsWarning =
    "When using a broadcast extension, screen capture options must be set as room defaults.";

// The frame stamps of the screen share's decoded frames at a viewer, with
// their age on this machine's monotonic clock when they came out of the
// decoder.
class StampLog : public VideoRenderer {
 public:
  struct Entry {
    std::uint16_t counter;
    std::uint32_t ageUs;
  };
  void renderFrame(const VideoFrame& frame) override {
    if (!frame.buffer) return;
    const auto stamp = tools::readFrameStamp(*frame.buffer);
    const std::uint32_t now = tools::frameStampClockUs();
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (stamp) entries_.push_back({stamp->counter, tools::frameStampElapsedUs(stamp->captureTimeUs, now)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::size_t frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t frames_ = 0;
  std::vector<Entry> entries_;
};

// At least `count` stamps read, the last `count` each newer than the one
// before (a step may skip frames the uploader or the encoder dropped).
bool increasing(const std::vector<StampLog::Entry>& entries, std::size_t count) {
  if (entries.size() < count) return false;
  for (std::size_t i = entries.size() - count + 1; i < entries.size(); ++i) {
    const auto step = static_cast<std::uint16_t>(entries[i].counter - entries[i - 1].counter);
    if (step == 0 || step >= 0x8000) return false;
  }
  return true;
}

std::string describe(const std::vector<StampLog::Entry>& entries) {
  std::string text = std::to_string(entries.size()) + " stamps, last:";
  for (std::size_t i = entries.size() > 12 ? entries.size() - 12 : 0; i < entries.size(); ++i) {
    text += " " + std::to_string(entries[i].counter) + " (" + std::to_string(entries[i].ageUs / 1000) + " ms)";
  }
  return text;
}

// The viewer's playout mix (every remote audio track of this process).
class PlayoutSpectrum : public AudioRenderer {
 public:
  void renderPcmBuffer(const std::shared_ptr<AudioPCMBuffer>& buffer) override {
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer->data(0));
    if (!samples) return;
    const auto channels = buffer->format().isInterleaved() ? std::max<std::uint32_t>(1, buffer->format().channelCount()) : 1;
    std::vector<float> first(buffer->frameLength());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = samples[i * channels] / 32768.0f;
    spectrum.add(first.data(), first.size());
  }
  test::Spectrum spectrum;
};

// What a viewer hears of a participant's tracks.
class TrackLog : public ParticipantDelegate, public test::Lines {
 public:
  void remoteParticipantDidPublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                        const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("published " + publication->name());
  }
  void remoteParticipantDidUnpublishTrack(const std::shared_ptr<RemoteParticipant>&,
                                          const std::shared_ptr<RemoteTrackPublication>& publication) override {
    add("unpublished " + publication->name());
  }
};

class BroadcastPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::becomeBroadcastHost(group);
    // The screen and the room's screen-share size match the extension's
    // frames, so nothing is scaled up before encoding.
    MainScreen::setSize(kScreen);
    server_ = test::startTestServer(test::Transport::plain, test::testServerOptions());
  }

  void TearDown() override {
    // An extension that requestActivation started, should the test have
    // failed before stopping it.
    if (BroadcastManager::shared().isBroadcasting()) BroadcastManager::shared().requestStop();
    BroadcastManager::shared().setShouldPublishTrack(true);
    if (viewer_) viewer_->disconnect();
    if (room_) room_->disconnect();
    if (server_) server_->stop();
  }

  // Joins as "alice" with the room's default screen-share options, which
  // the bundle settings made broadcast ones.
  std::shared_ptr<LocalParticipant> join(bool appAudio = false,
                                         std::optional<VideoEncoding> screenShareEncoding = std::nullopt) {
    RoomOptions options;
    options.defaultScreenShareCaptureOptions.dimensions = kScreen;
    options.defaultScreenShareCaptureOptions.appAudio = appAudio;
    options.defaultVideoPublishOptions.screenShareEncoding = screenShareEncoding;
    EXPECT_TRUE(options.defaultScreenShareCaptureOptions.useBroadcastExtension);
    room_ = Room::create(nullptr, std::nullopt, options);
    room_->connect(server_->url(), server_->mintToken("alice", kRoom, std::chrono::hours(1)));
    return room_->localParticipant();
  }

  // Joins as "bob", and returns alice as bob sees her. The viewer stands
  // for someone elsewhere: its room is made while this process is no
  // broadcast host (the host's bundle set aside for the moment), so it
  // neither follows the broadcast nor publishes the screen itself. Every
  // local participant of a broadcast host does, and two in one process
  // would race for the extension's one connection.
  std::shared_ptr<RemoteParticipant> joinViewer() {
    EXPECT_TRUE(ScreenShareCaptureOptions::defaultToBroadcastExtension());  // worked out once, as a host
    const BundleInfo host = BundleInfo::main();
    BundleInfo::main().replaceContents(BundleInfo{});
    viewer_ = Room::create();
    BundleInfo::main().replaceContents(host);
    viewer_->connect(server_->url(), server_->mintToken("bob", kRoom, std::chrono::hours(1)));
    std::shared_ptr<RemoteParticipant> alice;
    eventually([&] {
      const auto participants = viewer_->remoteParticipants();
      const auto it = participants.find(ParticipantIdentity("alice"));
      if (it != participants.end()) alice = it->second;
      return alice != nullptr;
    });
    return alice;
  }

  // The extension's app audio is its 440 Hz tone in 10 ms buffers.
  static std::unique_ptr<ChildProcess> startExtension(bool appAudio = false) {
    return std::make_unique<ChildProcess>(
        extensionProgram, std::vector<std::string>{"--width", std::to_string(kScreen.width), "--height",
                                                   std::to_string(kScreen.height), "--fps", "15",
                                                   "--audio-ms", appAudio ? "10" : "0", "--mic-per-second", "0"});
  }

  // Ends the broadcast as the host's user would, and waits until the
  // screen share is gone from the participant and the server. `extension`
  // is the one the test started, if it did.
  void stopBroadcast(ChildProcess* extension, const std::shared_ptr<LocalParticipant>& participant,
                     const std::shared_ptr<LocalTrackPublication>& publication) {
    const std::string sid = publication->sid().stringValue();
    auto track = publication->track();
    BroadcastManager::shared().requestStop();
    if (extension) EXPECT_EQ(extension->waitForExit(), 0) << extension->errors();
    EXPECT_TRUE(eventually([&] { return participant->localVideoTracks().empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return trackOf(*server_, "alice", sid).info.sid().empty(); }, 30s));
    ASSERT_TRUE(track);
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(eventually([] { return !BroadcastManager::shared().isBroadcasting(); }));
  }

  // Screen sharing turned on before any broadcast runs, with capture
  // options of its own: both refused with the two warnings, and nothing
  // published; the extension is asked for instead.
  static void turnOnWithoutABroadcast(const std::shared_ptr<LocalParticipant>& participant,
                                      const test::LogCapture& log) {
    ASSERT_FALSE(BroadcastManager::shared().isBroadcasting());
    ScreenShareCaptureOptions own;
    own.dimensions = Dimensions::h720_169;
    EXPECT_EQ(participant->setSource(TrackSource::screenShareVideo, true, own), nullptr);
    EXPECT_TRUE(participant->localVideoTracks().empty());
    EXPECT_TRUE(log.contains(ignoredOptionsWarning));
    EXPECT_TRUE(log.contains(roomDefaultsWarning));
  }

  std::unique_ptr<server::Server> server_;
  std::shared_ptr<Room> room_;
  std::shared_ptr<Room> viewer_;
};

TEST_F(BroadcastPublishTest, TheBroadcastsStartPublishesTheScreenAndItsEndUnpublishesIt) {
  test::LogCapture log;
  auto participant = join();
  ASSERT_TRUE(participant->localVideoTracks().empty());
  auto extension = startExtension();

  ASSERT_TRUE(eventually([&] { return participant->localVideoTracks().size() == 1; }, 30s)) << extension->errors();
  EXPECT_TRUE(log.contains("Broadcast started"));
  const auto publication = participant->localVideoTracks()[0];
  EXPECT_EQ(publication->name(), "screen_share");
  EXPECT_EQ(publication->source(), TrackSource::screenShareVideo);
  const std::string sid = publication->sid().stringValue();
  EXPECT_TRUE(eventually([&] { return receivesKeyFrames(*server_, "alice", sid); }, 30s));
  const auto view = trackOf(*server_, "alice", sid);
  EXPECT_EQ(view.info.source(), proto::SCREEN_SHARE);
  EXPECT_EQ(view.info.width(), static_cast<std::uint32_t>(kScreen.width));
  EXPECT_EQ(view.info.height(), static_cast<std::uint32_t>(kScreen.height));

  stopBroadcast(extension.get(), participant, publication);
  EXPECT_TRUE(log.contains("Broadcast receiver closed"));
  // The flag's value at subscription, then the broadcast's end.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Broadcast stopped") != std::string::npos; }),
            2);
}

// With automatic publishing off the broadcast only runs; turning the
// screen share on then publishes it at once, with no picker shown.
TEST_F(BroadcastPublishTest, WithoutAutomaticPublishingTheScreenShareIsTurnedOnByHand) {
  BroadcastManager::shared().setShouldPublishTrack(false);
  test::LogCapture log;
  auto participant = join();
  auto extension = startExtension();
  ASSERT_TRUE(eventually([&] { return log.contains("Will not publish screen share track"); }, 30s))
      << extension->errors();
  EXPECT_TRUE(participant->localVideoTracks().empty());

  const auto publication = participant->setScreenShare(true);
  ASSERT_TRUE(publication);
  EXPECT_EQ(publication->name(), "screen_share");
  EXPECT_EQ(participant->localVideoTracks().size(), 1u);
  EXPECT_TRUE(eventually([&] { return receivesKeyFrames(*server_, "alice", publication->sid().stringValue()); }, 30s));

  stopBroadcast(extension.get(), participant, publication);
}

// Without a broadcast, turning the screen share on starts the extension
// from the host bundle's plug-ins, as the system picker would; its start
// then publishes the screen.
TEST_F(BroadcastPublishTest, TurningTheScreenShareOnWithoutABroadcastStartsTheExtensionFromThePlugIns) {
  const fs::path plugIns = test::usePrivateRuntimeDirectory() / "PlugIns";
  fs::create_directories(plugIns);
  fs::create_directory_symlink(fs::path(extensionProgram).parent_path(), plugIns / "broadcast.appex");
  BroadcastManager::shared().setPlugInsDirectory(plugIns);
  test::LogCapture log;
  auto participant = join();
  turnOnWithoutABroadcast(participant, log);

  ASSERT_TRUE(eventually([&] { return log.contains("Started broadcast extension"); }));
  ASSERT_TRUE(eventually([&] { return participant->localVideoTracks().size() == 1; }, 30s));
  const auto publication = participant->localVideoTracks()[0];
  EXPECT_EQ(publication->name(), "screen_share");
  EXPECT_TRUE(eventually([&] { return receivesKeyFrames(*server_, "alice", publication->sid().stringValue()); }, 30s));
  // The room's defaults were used, not the options passed: the extension
  // sends 1280x720 by default, the room's screen share is 320x180.
  EXPECT_EQ(trackOf(*server_, "alice", publication->sid().stringValue()).info.width(),
            static_cast<std::uint32_t>(kScreen.width));

  stopBroadcast(nullptr, participant, publication);
}

// Without an extension bundle the request is logged and nothing else
// happens; a broadcast started later (here by hand) publishes the screen.
TEST_F(BroadcastPublishTest, TurningTheScreenShareOnWithoutABroadcastOrAnExtensionBundleWaitsForTheBroadcast) {
  const fs::path plugIns = test::usePrivateRuntimeDirectory() / "EmptyPlugIns";
  fs::create_directories(plugIns);
  BroadcastManager::shared().setPlugInsDirectory(plugIns);
  test::LogCapture log;
  auto participant = join();
  turnOnWithoutABroadcast(participant, log);

  ASSERT_TRUE(eventually(
      [&] { return log.contains("Broadcast extension io.zentrel.example.broadcast not found in " + plugIns.string()); }));
  EXPECT_FALSE(log.contains("Started broadcast extension"));
  EXPECT_TRUE(participant->localVideoTracks().empty());
  EXPECT_TRUE(server_->tracks(kRoom, "alice").empty());
  EXPECT_FALSE(BroadcastManager::shared().isBroadcasting());

  auto extension = startExtension();
  ASSERT_TRUE(eventually([&] { return participant->localVideoTracks().size() == 1; }, 30s)) << extension->errors();
  const auto publication = participant->localVideoTracks()[0];
  EXPECT_EQ(publication->name(), "screen_share");
  EXPECT_TRUE(eventually([&] { return receivesKeyFrames(*server_, "alice", publication->sid().stringValue()); }, 30s));
  stopBroadcast(extension.get(), participant, publication);
}

// The headline job: the extension streams its pattern and app audio, the
// host room publishes the screen by itself and carries the app audio in its
// microphone track (a silent virtual input: the one recording mix goes out
// only through a published audio track), and a viewer in the same room
// decodes increasing frame stamps and hears the app audio's tone. When the
// user stops the broadcast the viewer sees the screen share unpublished.
TEST_F(BroadcastPublishTest, AViewerSeesTheScreenAndHearsTheAppAudioUntilTheBroadcastEnds) {
  auto& audio = AudioManager::shared();
  const auto inputs = audio.inputDevices();
  const auto silent = std::find_if(inputs.begin(), inputs.end(),
                                   [](const AudioDevice& device) { return device.name() == "Virtual input (silence)"; });
  ASSERT_NE(silent, inputs.end());
  audio.setInputDevice(*silent);
  auto playout = std::make_shared<PlayoutSpectrum>();
  audio.addRemoteAudioRenderer(playout);

  // The extension's frame rate rather than the 3 fps a screen this small
  // gets by default.
  auto host = join(/*appAudio=*/true, VideoEncoding{500'000, 15});
  ASSERT_TRUE(host->setMicrophone(true));
  auto alice = joinViewer();
  ASSERT_TRUE(alice);
  auto tracks = std::make_shared<TrackLog>();
  alice->addDelegate(tracks);
  // The microphone is heard, and is silent (below -60 dBFS) before the
  // broadcast.
  ASSERT_TRUE(eventually([&] { return playout->spectrum.total() > 48000; }, 30s));
  EXPECT_LT(playout->spectrum.rms(), 1e-3);

  auto extension = startExtension(/*appAudio=*/true);
  ASSERT_TRUE(eventually([&] { return host->localVideoTracks().size() == 1; }, 30s)) << extension->errors();
  std::shared_ptr<RemoteVideoTrack> screen;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [sid, publication] : alice->trackPublications()) {
          if (publication->source() == TrackSource::screenShareVideo) {
            screen = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track());
          }
        }
        return screen != nullptr;
      },
      30s));
  auto stamps = std::make_shared<StampLog>();
  screen->addVideoRenderer(stamps);
  EXPECT_TRUE(eventually([&] { return increasing(stamps->entries(), 30); }, 30s))
      << describe(stamps->entries()) << " of " << stamps->frames() << " frames decoded";
  // The stamps' capture times are this machine's monotonic clock: each
  // frame is younger than the test.
  for (const auto& entry : stamps->entries()) EXPECT_LT(entry.ageUs, 60'000'000u) << describe(stamps->entries());
  EXPECT_TRUE(eventually([&] { return playout->spectrum.hasPeakAt(440); }, 30s))
      << "dominant " << playout->spectrum.dominantFrequency() << " Hz";

  // The user ends the broadcast.
  extension->signal(SIGTERM);
  EXPECT_EQ(extension->waitForExit(), 0) << extension->errors();
  EXPECT_TRUE(eventually([&] { return tracks->has("unpublished screen_share"); }, 30s)) << extension->output();
  EXPECT_TRUE(eventually([&] { return host->localVideoTracks().empty(); }, 30s));
  bool screenLeft = false;
  for (const auto& [sid, publication] : alice->trackPublications()) {
    if (publication->source() == TrackSource::screenShareVideo) screenLeft = true;
  }
  EXPECT_FALSE(screenLeft);
  EXPECT_FALSE(tracks->has("unpublished microphone"));
  audio.removeRemoteAudioRenderer(playout);
}

}  // namespace
}  // namespace zentrel
