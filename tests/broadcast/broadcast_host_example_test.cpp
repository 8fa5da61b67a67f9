// The screen broadcast seen by a viewer, each part a process or a room of
// its own: the extension program streams its stamped test pattern and app
// audio to the host example (examples/broadcast-host), which is in a room
// on the local server; a viewer room in this process subscribes. The viewer
// reads increasing frame numbers from the screen share it decodes, hears
// the app audio's tone, and sees the screen share unpublished when the
// host, told to stop, has the extension end the broadcast.
#include <zentrel/audio_manager.h>
#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/audio_renderer.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/video_renderer.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "broadcast/private_runtime_directory.h"
#include "common/child_process.h"
#include "common/test_support.h"
#include "engine/tone_analyzer.h"
#include "frame_stamp.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;

const std::string kRoom = "broadcast";
// Small and slow enough for a sanitized build on a busy machine.
const std::vector<std::string> kScreen = {"--width", "320", "--height", "180", "--fps", "15"};

// The frame numbers stamped into the screen share's decoded frames, in the
// order they came.
class StampReader : public VideoRenderer {
 public:
  void renderFrame(const VideoFrame& frame) override {
    if (!frame.buffer) return;
    const auto stamp = tools::readFrameStamp(*frame.buffer);
    if (!stamp) return;
    std::lock_guard lock(mutex_);
    counters_.push_back(stamp->counter);
  }
  std::vector<std::uint16_t> counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> counters_;
};

// What the viewer hears: the mix of every received audio track.
class Playout : public AudioRenderer {
 public:
  void renderPcmBuffer(const std::shared_ptr<AudioPCMBuffer>& buffer) override {
    const auto& format = buffer->format();
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer->data(0));
    const std::uint32_t step = format.isInterleaved() ? format.channelCount() : 1;
    std::vector<float> first;
    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) first.push_back(samples[i * step] / 32768.0f);
    spectrum.add(first.data(), first.size());
  }
  test::Spectrum spectrum{48000};
};

class Viewer : public RoomDelegate {
 public:
  void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                        const std::shared_ptr<RemoteTrackPublication>& publication) override {
    if (publication->source() != TrackSource::screenShareVideo) return;
    if (auto video = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track())) video->addVideoRenderer(screen);
  }
  void roomRemoteParticipantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                              const std::shared_ptr<RemoteTrackPublication>& publication) override {
    std::lock_guard lock(mutex_);
    unpublished_.insert(publication->source());
  }
  bool sawUnpublished(TrackSource source) const {
    std::lock_guard lock(mutex_);
    return unpublished_.count(source) > 0;
  }

  const std::shared_ptr<StampReader> screen = std::make_shared<StampReader>();

 private:
  mutable std::mutex mutex_;
  std::set<TrackSource> unpublished_;
};

// Every frame number after the one before (the 16-bit counter does not
// wrap in a test this short).
bool increasing(const std::vector<std::uint16_t>& counters) {
  for (std::size_t i = 1; i < counters.size(); ++i) {
    if (counters[i] <= counters[i - 1]) return false;
  }
  return true;
}

TEST(BroadcastHostExampleTest, AViewerSeesAndHearsTheBroadcastUntilItEnds) {
  // The host's and the extension's group container and notifications.
  test::usePrivateRuntimeDirectory();
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());

  std::vector<std::string> hostArguments = {"--url", server->url()};
  hostArguments.insert(hostArguments.end(), kScreen.begin(), kScreen.end());
  ChildProcess host(ZENTREL_HOST, hostArguments, {"ZENTREL_TOKEN=" + server->mintToken("host", kRoom)});
  ASSERT_TRUE(host.waitForOutput("waiting for the broadcast extension", 60s)) << host.output() << host.errors();

  auto viewer = std::make_shared<Viewer>();
  auto playout = std::make_shared<Playout>();
  AudioManager::shared().addRemoteAudioRenderer(playout);
  auto room = Room::create(viewer);
  room->connect(server->url(), server->mintToken("viewer", kRoom));

  ChildProcess extension(ZENTREL_EXTENSION, kScreen);
  EXPECT_TRUE(eventually([&] { return viewer->screen->counters().size() >= 20; }, 60s))
      << host.output() << extension.output();
  const auto counters = viewer->screen->counters();
  EXPECT_TRUE(increasing(counters)) << testing::PrintToString(counters);
  // The extension's app audio is a 440 Hz tone; the host's own input is
  // silence.
  EXPECT_TRUE(eventually([&] { return playout->spectrum.hasPeakAt(440); }, 60s))
      << "dominant " << playout->spectrum.dominantFrequency() << " Hz";
  EXPECT_TRUE(host.waitForOutput("1 subscriber", 30s)) << host.output();

  // Stopped as a user stops it: the host asks the extension to end the
  // broadcast, and leaves once the screen share is unpublished.
  host.signal(SIGTERM);
  EXPECT_EQ(extension.waitForExit(60s), 0) << extension.output() << extension.errors();
  EXPECT_TRUE(eventually([&] { return viewer->sawUnpublished(TrackSource::screenShareVideo); }, 30s));
  EXPECT_TRUE(eventually([&] { return viewer->sawUnpublished(TrackSource::microphone); }, 30s));
  EXPECT_EQ(host.waitForExit(60s), 0) << host.output() << host.errors();
  const std::string said = host.output();
  EXPECT_NE(said.find("screen_share was unpublished"), std::string::npos) << said;
  EXPECT_NE(said.find("left the room"), std::string::npos) << said;
  EXPECT_NE(said.find("host: summary: "), std::string::npos) << said;
  // Every frame up to the end came in order.
  const auto all = viewer->screen->counters();
  EXPECT_TRUE(increasing(all)) << testing::PrintToString(all);

  AudioManager::shared().removeRemoteAudioRenderer(playout);
  room->disconnect();
  server->stop();
}

}  // namespace
}  // namespace zentrel
