/*
 * Runs the in-app screen capturer against a virtual X server and checks its frames, nested starts,
 * restarts and failures to start. The fixture launches the server and the tests pass its display
 * name to InAppScreenCapturer::Impl::create. Captured frames then arrive at a FakeVideoSource in
 * the engine's place and at any added CountingRenderer, and both let the test thread wait for a
 * number of frames. The error test needs no server, so it stays outside the fixture and runs even
 * where Xvfb is not installed.
 */
#include "video/in_app_screen_capturer_impl.h"

#include <zentrel/errors.h>
#include <zentrel/video_renderer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/child_process.h"
#include "video/fake_video_source.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using CapturerState = VideoCapturer::CapturerState;

class CountingRenderer : public VideoRenderer {
 public:
  void renderFrame(const VideoFrame& frame) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
    // Notified after the lock's scope has ended, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }
  // May return fewer than count frames when the time limit passes, so callers check the result
  // before indexing it.
  std::vector<VideoFrame> waitForFrames(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep as well, so frames that came before the call
    // count too.
    changed_.wait_for(lock, 20s, [&] { return frames_.size() >= count; });
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoFrame> frames_;
};

// A virtual X server of 320 x 240 on a display number it picks itself.
class InAppScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = "/usr/bin/Xvfb";
    // Skipping returns from here with server_ still null, which is why TearDown tests it.
    if (::access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    server_ = std::make_unique<test::ChildProcess>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
    // The server writes its display number and a newline to standard output once it accepts
    // connections, so this also waits for it to be ready.
    ASSERT_TRUE(server_->waitForOutput("\n", 20s)) << server_->errors();
    // An output of "99\n" becomes the display name ":99".
    display_ = ":" + server_->output().substr(0, server_->output().find('\n'));
  }

  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->waitForExit();
    }
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::string display_;
};

TEST_F(InAppScreenCapturerTest, DeliversFramesOfTheScreensSizeUntilStoppedAndAgainAfterARestart) {
  auto source = std::make_shared<test::FakeVideoSource>();
  ScreenShareCaptureOptions options;
  options.fps = 30;
  options.useBroadcastExtension = false;
  auto capturer = InAppScreenCapturer::Impl::create(source, options, display_);
  auto renderer = std::make_shared<CountingRenderer>();
  capturer->addRenderer(renderer);

  ASSERT_TRUE(capturer->startCapture());
  // Announced before the first frame, so publishing need not wait for one.
  EXPECT_EQ(capturer->dimensions(), (Dimensions{320, 240}));

  const auto received = source->waitForFrames(3, 20s);
  ASSERT_GE(received.size(), 3u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].capturer, capturer->impl().capturer);
    EXPECT_EQ(received[i].frame.width(), 320);
    EXPECT_EQ(received[i].frame.height(), 240);
    // The first frame has no predecessor. Later stamps must strictly increase, so two frames with
    // the same stamp fail.
    if (i > 0) EXPECT_GT(received[i].frame.timeStampNs, received[i - 1].frame.timeStampNs);
  }
  // Holds only if frames are stamped by the same clock that createTimeStampNs reads.
  EXPECT_LE(received.back().frame.timeStampNs, VideoCapturer::createTimeStampNs());

  const auto rendered = renderer->waitForFrames(1);
  ASSERT_FALSE(rendered.empty());
  ASSERT_TRUE(rendered.front().buffer);
  {
    // The screen's unused fourth byte becomes opaque alpha.
    const auto pixels = rendered.front().buffer->lockForReading();
    EXPECT_EQ(pixels.baseAddress()[3], 255);
  }

  EXPECT_TRUE(capturer->stopCapture());
  EXPECT_EQ(capturer->captureState(), CapturerState::stopped);

  // A second start opens the display anew.
  const std::size_t before = source->received().size();
  ASSERT_TRUE(capturer->startCapture());
  // The source still holds the first run's frames, so only a count above before proves that new
  // ones came.
  EXPECT_GE(source->waitForFrames(before + 3, 20s).size(), before + 3);
  EXPECT_TRUE(capturer->stopCapture());
}

TEST_F(InAppScreenCapturerTest, NestedStartsShareOneSourceClosedByTheLastStop) {
  auto source = std::make_shared<test::FakeVideoSource>();
  ScreenShareCaptureOptions options;
  options.fps = 15;
  auto capturer = InAppScreenCapturer::Impl::create(source, options, display_);
  // The results follow a count of starts: 1 gives true, 2 gives false, back to 1 gives false, and
  // 0 gives true. True means that the call itself changed the state.
  ASSERT_TRUE(capturer->startCapture());
  EXPECT_FALSE(capturer->startCapture());
  EXPECT_FALSE(capturer->stopCapture());
  // Still capturing after the inner stop.
  const std::size_t before = source->received().size();
  EXPECT_GE(source->waitForFrames(before + 2, 20s).size(), before + 2);
  EXPECT_TRUE(capturer->stopCapture());
  EXPECT_EQ(capturer->captureState(), CapturerState::stopped);
}

TEST(InAppScreenCapturerErrorTest, StartingWithoutADisplayThrowsAndStaysStopped) {
  auto source = std::make_shared<test::FakeVideoSource>();
  // No X server listens on this display number.
  auto capturer = InAppScreenCapturer::Impl::create(source, ScreenShareCaptureOptions{}, ":65432");
  try {
    capturer->startCapture();
    // Reached only when no exception was thrown, which the catch block alone would let pass
    // unnoticed.
    ADD_FAILURE() << "started";
  } catch (const ZentrelError& error) {
    EXPECT_EQ(error.type(), ZentrelErrorType::deviceNotFound);
    EXPECT_NE(std::string(error.what()).find("cannot open X display :65432"), std::string::npos) << error.what();
  }
  EXPECT_EQ(capturer->captureState(), CapturerState::stopped);

  ScreenShareCaptureOptions stillImage;
  stillImage.fps = 0;
  auto still = InAppScreenCapturer::Impl::create(source, stillImage, ":65432");
  try {
    still->startCapture();
    ADD_FAILURE() << "started";
  } catch (const ZentrelError& error) {
    // The display is just as unreachable here, so this error type shows that the rate is checked
    // before the display is opened.
    EXPECT_EQ(error.type(), ZentrelErrorType::invalidParameter);
  }
}

}  // namespace
}  // namespace zentrel
