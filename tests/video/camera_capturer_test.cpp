#include "video/camera_capturer_impl.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "video/fake_video_source.h"

namespace zentrel {
namespace {

using CapturerState = VideoCapturer::CapturerState;

class StateRecorder : public VideoCapturerDelegate {
 public:
  void capturerDidUpdateState(const std::shared_ptr<VideoCapturer>&, CapturerState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
  }
  std::vector<CapturerState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturerState> states_;
};

// Starting without the camera fails at once with a clear error and leaves
// nothing started: no state events, and a later stop has nothing to stop.
TEST(CameraCapturerTest, StartingWithoutTheCameraThrowsAndStaysStopped) {
  struct Case {
    std::optional<std::string> device;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"/dev/video-zentrel-missing", "Device not found(Camera device not found: /dev/video-zentrel-missing)"},
      // A node that exists but is no camera.
      {"/dev/null", "Device not found(Camera device not found: /dev/null)"},
  };
  // The machines the tests run on have no camera; one with a camera can
  // only check the named devices.
  if (CameraCapturer::captureDevices().empty()) {
    cases.push_back({std::nullopt, "Device not found(No camera device found)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.value_or("any camera"));
    auto source = std::make_shared<test::FakeVideoSource>();
    CameraCaptureOptions options;
    options.device = c.device;
    auto capturer = CameraCapturer::Impl::create(source, options);
    auto recorder = std::make_shared<StateRecorder>();
    capturer->addDelegate(recorder);

    try {
      capturer->startCapture();
      ADD_FAILURE() << "started";
    } catch (const ZentrelError& error) {
      EXPECT_EQ(error.type(), ZentrelErrorType::deviceNotFound);
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
    EXPECT_EQ(capturer->captureState(), CapturerState::stopped);
    EXPECT_EQ(capturer->device(), std::nullopt);
    EXPECT_EQ(capturer->captureFormat(), std::nullopt);

    // The callback form reports the same error.
    std::promise<std::exception_ptr> reported;
    capturer->startCapture([&](bool, std::exception_ptr error) { reported.set_value(error); });
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(isZentrelError(future.get(), ZentrelErrorType::deviceNotFound));

    EXPECT_FALSE(capturer->stopCapture());
    test::runBlocking(capturer->impl().delegates.notifyAsync([](VideoCapturerDelegate&) {}));
    EXPECT_TRUE(recorder->states().empty());
  }
}

}  // namespace
}  // namespace zentrel
