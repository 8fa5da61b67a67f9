// The broadcast variant of screen sharing from end to end: the extension
// program streams a test pattern to this process, whose room is connected
// to the local server with the bundle set up for the extension. Nobody
// publishes by hand: the broadcast's start does, and its end unpublishes.
#include <zentrel/app_group_container.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/bundle_info.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/main_screen.h>
#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "broadcast/broadcast_host.h"
#include "common/child_process.h"
#include "common/test_support.h"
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
    BroadcastManager::shared().setShouldPublishTrack(true);
    if (room_) room_->disconnect();
    if (server_) server_->stop();
  }

  // Joins as "alice" with the room's default screen-share options, which
  // the bundle settings made broadcast ones.
  std::shared_ptr<LocalParticipant> join() {
    RoomOptions options;
    options.defaultScreenShareCaptureOptions.dimensions = kScreen;
    EXPECT_TRUE(options.defaultScreenShareCaptureOptions.useBroadcastExtension);
    room_ = Room::create(nullptr, std::nullopt, options);
    room_->connect(server_->url(), server_->mintToken("alice", kRoom, std::chrono::hours(1)));
    return room_->localParticipant();
  }

  static std::unique_ptr<ChildProcess> startExtension() {
    return std::make_unique<ChildProcess>(
        extensionProgram, std::vector<std::string>{"--width", std::to_string(kScreen.width), "--height",
                                                   std::to_string(kScreen.height), "--fps", "15",
                                                   "--audio-ms", "0", "--mic-per-second", "0"});
  }

  // Ends the broadcast as the host's user would, and waits until the
  // screen share is gone from the participant and the server.
  void stopBroadcast(ChildProcess& extension, const std::shared_ptr<LocalParticipant>& participant,
                     const std::shared_ptr<LocalTrackPublication>& publication) {
    const std::string sid = publication->sid().stringValue();
    auto track = publication->track();
    BroadcastManager::shared().requestStop();
    EXPECT_EQ(extension.waitForExit(), 0) << extension.errors();
    EXPECT_TRUE(eventually([&] { return participant->localVideoTracks().empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return trackOf(*server_, "alice", sid).info.sid().empty(); }, 30s));
    ASSERT_TRUE(track);
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(eventually([] { return !BroadcastManager::shared().isBroadcasting(); }));
  }

  std::unique_ptr<server::Server> server_;
  std::shared_ptr<Room> room_;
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

  stopBroadcast(*extension, participant, publication);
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

  stopBroadcast(*extension, participant, publication);
}

}  // namespace
}  // namespace zentrel
