// The host's broadcast screen capturer against a stand-in extension: an
// IPC channel of the test's own that connects to the capturer's socket,
// as the extension's uploader does, and sends real JPEG frames.
#include "broadcast/broadcast_screen_capturer_impl.h"

#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_host.h"
#include "common/test_support.h"
#include "platform/broadcast_bundle_info.h"
#include "video/fake_video_source.h"

#include <gtest/gtest.h>

#include <zentrel/app_group_container.h>
#include <zentrel/bundle_info.h>
#include <zentrel/main_screen.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace zentrel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::eventually;
using test::runBlocking;
using CapturerState = VideoCapturer::CapturerState;

constexpr const char* group = "group.io.zentrel.example";

asio::awaitable<std::shared_ptr<IPCChannel>> connectTo(SocketPath path) {
  co_return co_await IPCChannel::connect(std::move(path));
}

asio::awaitable<void> sendOn(std::shared_ptr<IPCChannel> channel, BroadcastIPCHeader header,
                             std::vector<std::uint8_t> payload) {
  co_await channel->send(header, std::move(payload));
}

asio::awaitable<std::optional<IPCChannel::Message>> receiveFrom(std::shared_ptr<IPCChannel> channel) {
  co_return co_await channel->receive();
}

std::vector<std::uint8_t> jpeg(int width, int height) {
  auto buffer = PixelBuffer::create(width, height);
  {
    auto pixels = buffer->lockForWriting();
    std::fill(pixels.baseAddress(), pixels.baseAddress() + buffer->dataSize(), 120);
  }
  return BroadcastImageCodec().encode(*buffer);
}

// Whether a socket listens at `path`, from the kernel's table of Unix
// sockets (connecting to find out would be taken for the extension).
bool somebodyListens(const SocketPath& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, socketPath;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> socketPath;
    // Flag 0x10000: accepting connections.
    if (socketPath == path.path() && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

class BroadcastScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = test::becomeBroadcastHost(group);
    MainScreen::setSize(Dimensions::h1080_169);
  }

  std::shared_ptr<BroadcastScreenCapturer> makeCapturer(ScreenShareCaptureOptions options = {}) {
    return BroadcastScreenCapturer::Impl::create(source_, options);
  }

  // Connects as the extension does; returns once the capturer accepted.
  std::shared_ptr<IPCChannel> connectExtension() { return runBlocking(connectTo(*path_)); }

  static void sendFrame(const std::shared_ptr<IPCChannel>& extension, int width, int height,
                        VideoRotation rotation = VideoRotation::_0) {
    runBlocking(sendOn(extension, BroadcastIPCHeader::image({width, height}, rotation), jpeg(width, height)));
  }

  // Sends frames one by one until `count` more have reached the video
  // source (a frame that arrives while one is processed is dropped).
  void deliverFrames(const std::shared_ptr<IPCChannel>& extension, std::size_t count, int width = 64,
                     int height = 32) {
    const std::size_t target = source_->received().size() + count;
    for (int attempt = 0; attempt < 100 && source_->received().size() < target; ++attempt) {
      const std::size_t before = source_->received().size();
      sendFrame(extension, width, height);
      source_->waitForFrames(before + 1);
    }
    ASSERT_GE(source_->received().size(), target);
  }

  std::shared_ptr<test::FakeVideoSource> source_ = std::make_shared<test::FakeVideoSource>();
  std::optional<SocketPath> path_;
};

TEST_F(BroadcastScreenCapturerTest, NestedStartsShareOneReceiverThatOnlyTheLastStopCloses) {
  auto capturer = makeCapturer();
  EXPECT_TRUE(capturer->startCapture());
  EXPECT_FALSE(capturer->startCapture());
  auto extension = connectExtension();
  deliverFrames(extension, 2);
  ASSERT_TRUE(eventually([&] { return capturer->impl().receiver() != nullptr; }));
  // The one listener took its peer and closed; a second start made none.
  EXPECT_FALSE(somebodyListens(*path_));
  // Frames go through the buffer path: the capturer's engine object names
  // them, and the size they bring replaces the announced one.
  EXPECT_EQ(source_->received().back().capturer, capturer->impl().capturer);
  EXPECT_TRUE(eventually([&] { return capturer->dimensions() == Dimensions{64, 32}; }));

  EXPECT_FALSE(capturer->stopCapture());
  EXPECT_EQ(capturer->captureState(), CapturerState::started);
  deliverFrames(extension, 1);  // still receiving

  EXPECT_TRUE(capturer->stopCapture());
  EXPECT_EQ(capturer->captureState(), CapturerState::stopped);
  EXPECT_EQ(capturer->impl().receiver(), nullptr);
  // No audio was asked for: the first thing the extension sees is the end.
  EXPECT_FALSE(runBlocking(receiveFrom(extension)));
  EXPECT_FALSE(capturer->stopCapture());
}

TEST_F(BroadcastScreenCapturerTest, AnnouncesTheScreenFittedToTheOptionsBeforeAnyFrame) {
  struct Case {
    Dimensions screen;
    Dimensions options;
    Dimensions announced;
  };
  const Case cases[] = {
      {{390, 844}, {1920, 1080}, {888, 1920}},  // 887.2 wide, truncated, then even
      {{1920, 1080}, {1280, 720}, {1280, 720}},
      {{800, 600}, {640, 360}, {640, 480}},
      {{2000, 10}, {1920, 1080}, {1920, 16}},  // 9 high, then the encoders' least
  };
  for (const auto& c : cases) {
    MainScreen::setSize(c.screen);
    ScreenShareCaptureOptions options;
    options.dimensions = c.options;
    auto capturer = makeCapturer(options);
    EXPECT_EQ(capturer->options().dimensions, c.options);
    EXPECT_TRUE(capturer->startCapture());
    EXPECT_EQ(capturer->dimensions(), c.announced) << c.screen.description() << " into " << c.options.description();
    EXPECT_TRUE(capturer->stopCapture());
  }
}

TEST_F(BroadcastScreenCapturerTest, WithoutBundleSettingsStartingReportsFalse) {
  const auto noIdentifier = [] { BundleInfo::main().replaceContents(BundleInfo()); };
  const auto groupWithoutContainer = [] {
    BundleInfo::main().setValue(std::string(BroadcastBundleInfo::groupIdentifierKey),
                                std::string("group.io.zentrel.nowhere"));
  };
  for (const auto& misconfigure : {std::function<void()>(noIdentifier), std::function<void()>(groupWithoutContainer)}) {
    SetUp();
    misconfigure();
    test::LogCapture log;
    auto capturer = makeCapturer();
    EXPECT_FALSE(capturer->startCapture());
    EXPECT_TRUE(log.contains("Bundle settings improperly configured for screen capture"));
    EXPECT_EQ(capturer->impl().receiver(), nullptr);
    EXPECT_TRUE(capturer->stopCapture());  // the start was counted all the same
  }
}

TEST_F(BroadcastScreenCapturerTest, TheExtensionsEndOrABadFrameStopsCapture) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<IPCChannel>&)> end;
    const char* logged;
  };
  const Case cases[] = {
      {"closed", [](const std::shared_ptr<IPCChannel>& extension) { extension->close(); },
       "Broadcast receiver closed"},
      {"bad JPEG",
       [](const std::shared_ptr<IPCChannel>& extension) {
         runBlocking(sendOn(extension, BroadcastIPCHeader::image({64, 32}, VideoRotation::_0), {1, 2, 3}));
       },
       "Broadcast receiver error: "},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto capturer = makeCapturer();
    ASSERT_TRUE(capturer->startCapture());
    auto extension = connectExtension();
    deliverFrames(extension, 1);
    c.end(extension);
    EXPECT_TRUE(eventually([&] { return capturer->captureState() == CapturerState::stopped; })) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
    EXPECT_TRUE(log.contains("Broadcast receiver connected")) << c.name;
    EXPECT_FALSE(capturer->stopCapture()) << c.name;  // already stopped, once
  }
}

TEST_F(BroadcastScreenCapturerTest, AppAudioIsAskedForAndFramesKeepTheirRotation) {
  ScreenShareCaptureOptions options;
  options.appAudio = true;
  auto capturer = makeCapturer(options);
  EXPECT_TRUE(capturer->appAudio());
  ASSERT_TRUE(capturer->startCapture());
  auto extension = connectExtension();
  const auto request = runBlocking(receiveFrom(extension));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header, BroadcastIPCHeader::wantsAudio(true));

  sendFrame(extension, 64, 32, VideoRotation::_90);
  const auto frames = source_->waitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame.rotation, VideoRotation::_90);
  EXPECT_TRUE(eventually([&] { return capturer->dimensions() == Dimensions{32, 64}; }));  // after rotation
  EXPECT_TRUE(capturer->stopCapture());
}

// A stop before the extension came ends the wait: an extension arriving
// later finds nobody listening.
TEST_F(BroadcastScreenCapturerTest, StoppingBeforeTheExtensionConnectsStopsListening) {
  auto capturer = makeCapturer();
  ASSERT_TRUE(capturer->startCapture());
  ASSERT_TRUE(eventually([&] { return somebodyListens(*path_); }));
  EXPECT_TRUE(capturer->stopCapture());
  EXPECT_TRUE(eventually([&] { return !somebodyListens(*path_); }));
  EXPECT_EQ(capturer->impl().receiver(), nullptr);
}

}  // namespace
}  // namespace zentrel
