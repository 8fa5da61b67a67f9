/*
 * Exercises the machinery shared by video capturers through BufferCapturer, which is fed pictures
 * by hand. A picture is checked on the caller's thread and then processed on a queue, where it may
 * pass through a processor before it sets the dimensions and reaches the source and the renderers.
 * The fake source and the recording classes keep what arrives, for the test thread to read later.
 * A frame offered while another is being processed is dropped, and delegates are told
 * asynchronously, so the tests call settle() between a capture and the checks or captures that
 * depend on it.
 */
#include "video/video_capturer_impl.h"

#include "video/buffer_capturer_impl.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "video/fake_video_source.h"

namespace zentrel {

// Readable failures for sizes.
void PrintTo(const Dimensions& dimensions, std::ostream* os) { *os << dimensions.description(); }

namespace {

using boost::asio::awaitable;
using CapturerState = VideoCapturer::CapturerState;
using test::LogCapture;
using test::runBlocking;

// Keeps the events in the order they arrive, so a test can compare whole sequences and notice a
// repeated or missing one. The callbacks do not run on the test's thread, hence the mutex.
class RecordingDelegate : public VideoCapturerDelegate {
 public:
  // An empty value is recorded like any other, so clearing the dimensions shows up as an entry of
  // its own.
  void capturerDidUpdateDimensions(const std::shared_ptr<VideoCapturer>&, std::optional<Dimensions> d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    dimensions_.push_back(d);
  }
  void capturerDidUpdateState(const std::shared_ptr<VideoCapturer>&, CapturerState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  // Returns a copy made under the lock, so a later callback cannot change the list while a test
  // compares it.
  std::vector<std::optional<Dimensions>> dimensions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dimensions_;
  }
  std::vector<CapturerState> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<Dimensions>> dimensions_;
  std::vector<CapturerState> states_;
};

// A renderer is called in two forms for the same frame, once plain and once with device and
// options. Each form has its own list, so a test can check that both came exactly once.
class RecordingRenderer : public VideoRenderer {
 public:
  struct WithDevice {
    VideoFrame frame;
    std::optional<std::string> captureDevice;
    VideoCaptureOptions options;
  };
  void renderFrame(const VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  void renderFrameCaptureDeviceCaptureOptions(const VideoFrame& frame, const std::optional<std::string>& device,
                                              const VideoCaptureOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    withDevice_.push_back({frame, device, options});
  }
  std::vector<VideoFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<WithDevice> withDevice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return withDevice_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<VideoFrame> frames_;
  std::vector<WithDevice> withDevice_;
};

// A processor whose behaviour each test sets.
class FunctionProcessor : public VideoProcessor {
 public:
  // The body runs on the processing queue. Whatever it captures by reference must outlive the
  // processing, and a test may change it only while no frame is in progress.
  explicit FunctionProcessor(std::function<std::optional<VideoFrame>(const VideoFrame&)> body)
      : body_(std::move(body)) {}
  std::optional<VideoFrame> process(const VideoFrame& frame) override { return body_(frame); }

 private:
  std::function<std::optional<VideoFrame>(const VideoFrame&)> body_;
};

std::shared_ptr<PixelBuffer> picture(int width, int height) {
  auto buffer = PixelBuffer::create(width, height);
  // An ASSERT macro returns without a value and so cannot be used in this function; callers get a
  // null pointer after the failure is noted.
  EXPECT_TRUE(buffer);
  return buffer;
}

class VideoCapturerTest : public ::testing::Test {
 protected:
  // Added before the test body runs, so the recorded lists begin with the first event.
  void SetUp() override { capturer->addDelegate(delegate); }

  BufferCapturer::Impl& impl() { return capturer->impl(); }

  // Waits until every frame captured so far has been processed and every
  // event it caused has reached the delegates and renderers.
  void settle() {
    // The Impl is passed as a parameter because a coroutine keeps copies of its parameters but not
    // of its lambda's captures, which live only as long as the closure.
    auto body = [](BufferCapturer::Impl* impl) -> awaitable<void> {
      // Resumes once the queue reaches this point, by which time the frames queued earlier have
      // been processed.
      co_await boost::asio::post(impl->processingQueue.executor, boost::asio::use_awaitable);
      // Processing is what raises notifications, so the queue has to be drained first. The empty
      // notification then completes behind those already waiting; in the opposite order, events of
      // a frame still in progress could be missed.
      co_await impl->delegates.notifyAsync([](VideoCapturerDelegate&) {});
      co_await impl->rendererDelegates.notifyAsync([](VideoRenderer&) {});
    };
    runBlocking(body(&impl()));
  }

  // The size does not bind the pictures, which the tests capture in sizes such as 16x16 and 64x32.
  // Members are initialised in the order declared, so options and source must stay above capturer,
  // whose initialiser uses both.
  const BufferCaptureOptions options{{640, 360}, 24};
  std::shared_ptr<test::FakeVideoSource> source = std::make_shared<test::FakeVideoSource>();
  std::shared_ptr<BufferCapturer> capturer = BufferCapturer::Impl::create(source, options);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(VideoCapturerTest, StartsAndStopsNest) {
  LogCapture logs;
  // The count goes 0, 1, 2, 1, 0 and stays at 0 for the extra stop. The result is true only for
  // the two steps that change the state.
  struct Step {
    bool start;
    bool expectedResult;
    CapturerState expectedState;
  };
  const Step steps[] = {
      {true, true, CapturerState::started},   {true, false, CapturerState::started},
      {false, false, CapturerState::started}, {false, true, CapturerState::stopped},
      {false, false, CapturerState::stopped},  // an extra stop changes nothing
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const bool result = steps[i].start ? capturer->startCapture() : capturer->stopCapture();
    EXPECT_EQ(result, steps[i].expectedResult) << "step " << i;
    EXPECT_EQ(capturer->captureState(), steps[i].expectedState) << "step " << i;
  }
  settle();
  // Five calls, but only the outermost start and stop are announced.
  EXPECT_EQ(delegate->states(), (std::vector{CapturerState::started, CapturerState::stopped}));
  for (const char* line : {"startStopCounter 0 -> 1", "startStopCounter 1 -> 2", "startStopCounter 2 -> 1",
                           "startStopCounter 1 -> 0"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  // A count below zero would swallow the next start, which would only bring it back to 0.
  EXPECT_FALSE(logs.contains("startStopCounter 0 -> -1"));

  // Callback forms report once, off the caller's thread; a restart of a
  // started capturer stops it and starts it again.
  std::promise<bool> started;
  // The callbacks hold the promises by reference, so the test waits on the futures before the
  // promises go out of scope. A second report would make set_value throw.
  capturer->startCapture([&](bool result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    started.set_value(result);
  });
  EXPECT_TRUE(started.get_future().get());
  std::promise<bool> restarted;
  capturer->restartCapture([&](bool result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    restarted.set_value(result);
  });
  EXPECT_TRUE(restarted.get_future().get());
  settle();
  // The two events from before, one for the new start, and two for the restart, which passes
  // through stopped: five in all.
  EXPECT_EQ(delegate->states(), (std::vector{CapturerState::started, CapturerState::stopped, CapturerState::started,
                                             CapturerState::stopped, CapturerState::started}));

  // True on the first call shows that the restart left exactly one start to undo.
  EXPECT_TRUE(capturer->stopCapture());

  // Dropping a started capturer is a fault of its owner, and logged.
  EXPECT_FALSE(logs.contains("captureState is not .stopped"));
  auto dropped = BufferCapturer::Impl::create(source, options);
  ASSERT_TRUE(dropped->startCapture());
  // Releases the only reference, so the destructor runs here and its message is logged before the
  // next line looks for it.
  dropped.reset();
  EXPECT_TRUE(logs.contains("captureState is not .stopped, capturer must be stopped before deinit."));
}

TEST_F(VideoCapturerTest, FramesReachTheSourceWrappedWithRotationAndTimeStamp) {
  const auto pixels = picture(64, 32);
  capturer->capture(pixels, 1234, VideoRotation::_90);
  const auto received = source->waitForFrames(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].capturer, impl().capturer);
  // The source receives the engine's buffer type; the cast gets back to the wrapper, and with it
  // to the picture that was captured.
  const auto* wrapper = dynamic_cast<const rtc::PixelBufferWrapper*>(received[0].frame.buffer.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->pixelBuffer(), pixels);  // the same buffer, not a copy
  EXPECT_EQ(received[0].frame.rotation, VideoRotation::_90);
  EXPECT_EQ(received[0].frame.timeStampNs, 1234);

  // A quarter turn swaps the sides.
  EXPECT_EQ(runBlocking(impl().dimensionsCompleter.wait(10.0)), (Dimensions{32, 64}));
  EXPECT_EQ(capturer->dimensions(), (Dimensions{32, 64}));
  EXPECT_EQ(capturer->options(), options);

  const auto before = VideoCapturer::createTimeStampNs();
  EXPECT_GT(before, 0);
  // Not strictly greater, because two readings may fall on the same tick.
  EXPECT_GE(VideoCapturer::createTimeStampNs(), before);
}

TEST_F(VideoCapturerTest, SampleBuffersCarryOrientationAndPresentationTime) {
  struct Case {
    // Without a value no attachment is set, which must mean no rotation. A floating-point 6.0
    // counts like the integer 6 and gives _270, while the string "6" is ignored and gives _0.
    std::optional<SampleAttachment> orientation;
    VideoRotation expected;
  };
  const Case cases[] = {
      {std::nullopt, VideoRotation::_0},
      {std::int64_t{1}, VideoRotation::_0},
      {std::int64_t{3}, VideoRotation::_0},
      {std::int64_t{5}, VideoRotation::_90},
      {std::int64_t{6}, VideoRotation::_270},
      {std::int64_t{7}, VideoRotation::_270},
      {std::int64_t{8}, VideoRotation::_90},
      {6.0, VideoRotation::_270},
      {std::string("6"), VideoRotation::_0},  // not a number
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto sample = SampleBuffer::video(picture(32, 16));
    if (cases[i].orientation) sample.setAttachment(std::string(videoSampleOrientationKey), *cases[i].orientation);
    // Seconds become nanoseconds: case 2 has 3.5 s and is expected at 3'500'000'000. Halves are
    // exact in binary, so the result can be compared without a tolerance.
    sample.setPresentationTimeStamp(1.5 + static_cast<double>(i));
    capturer->capture(sample);
    settle();  // the next frame would otherwise be dropped as too early
    const auto received = source->received();
    // The source keeps the frames of earlier cases, so the frame of case i is at index i; the
    // assertion guards that access.
    ASSERT_EQ(received.size(), i + 1) << "case " << i;
    EXPECT_EQ(received[i].frame.rotation, cases[i].expected) << "case " << i;
    EXPECT_EQ(received[i].frame.timeStampNs, 1'500'000'000 + static_cast<std::int64_t>(i) * 1'000'000'000);
  }
}

TEST_F(VideoCapturerTest, RefusesFramesItCannotSend) {
  LogCapture logs;
  struct Refused {
    const char* name;
    // Deferred in a function, so that each capture runs inside the loop, next to the check of its
    // own log line.
    std::function<void()> capture;
    const char* line;
  };
  const Refused refused[] = {
      {"not one picture",
       [&] { capturer->capture(SampleBuffer::audio(std::nullopt, std::vector<std::uint8_t>(4096), 1024)); },
       "Failed to capture, buffer is not ready"},
      {"no presentation time",
       [&] {
         auto sample = SampleBuffer::video(picture(32, 32));
         // NaN stands for a missing time, so the sample is turned away as not ready although it
         // holds a valid picture.
         sample.setPresentationTimeStamp(std::numeric_limits<double>::quiet_NaN());
         capturer->capture(sample);
       },
       "Failed to capture, buffer is not ready"},
      {"sample without picture", [&] { capturer->capture(SampleBuffer::video(nullptr)); },
       "Failed to capture, pixel buffer not found"},
      {"too narrow", [&] { capturer->capture(picture(15, 1080)); }, "Skipping capture for dimensions: Dimensions(15x1080)"},
      {"too low", [&] { capturer->capture(picture(1080, 15)); }, "Skipping capture for dimensions: Dimensions(1080x15)"},
  };
  for (const auto& r : refused) {
    r.capture();  // checked on the caller's thread: refused before this returns
    EXPECT_TRUE(logs.contains(r.line)) << r.name;
  }

  // Only BGRA is taken; this platform's buffers are always BGRA, so the
  // format check is exercised directly.
  constexpr std::uint32_t yuv420 = 0x34323076;  // '420v'
  EXPECT_FALSE(VideoCapturer::Impl::acceptsPixelBuffer(yuv420, {640, 480}));
  // The log gives the format code in decimal: 0x34323076 is 875704438.
  EXPECT_TRUE(logs.contains("Skipping capture for unsupported pixel format: 875704438"));
  // 16 is the smallest side accepted, and 15 is refused above as a width and as a height.
  EXPECT_TRUE(VideoCapturer::Impl::acceptsPixelBuffer(PixelBuffer::pixelFormat32BGRA, {16, 16}));

  const auto smallest = picture(16, 16);
  capturer->capture(smallest);
  settle();
  const auto received = source->received();
  ASSERT_EQ(received.size(), 1u);  // none of the refused frames
  EXPECT_EQ(received[0].frame.width(), 16);
  // A single entry also shows that the refused pictures did not touch the dimensions.
  EXPECT_EQ(delegate->dimensions(), (std::vector<std::optional<Dimensions>>{Dimensions{16, 16}}));
}

TEST_F(VideoCapturerTest, DimensionsAnnouncedOncePerChange) {
  LogCapture logs;
  struct Frame {
    Dimensions size;
    VideoRotation rotation;
  };
  // A half turn keeps the sides, so the first three frames all count as 64x32. The quarter turn
  // makes 32x64, which the last two frames repeat. Six frames therefore give two announcements.
  const Frame frames[] = {
      {{64, 32}, VideoRotation::_0},  {{64, 32}, VideoRotation::_0},   {{64, 32}, VideoRotation::_180},
      {{64, 32}, VideoRotation::_90}, {{32, 64}, VideoRotation::_0},   {{32, 64}, VideoRotation::_180},
  };
  for (const auto& f : frames) {
    capturer->capture(picture(f.size.width, f.size.height), VideoCapturer::createTimeStampNs(), f.rotation);
    settle();  // the next frame would otherwise be dropped as too early
  }
  EXPECT_EQ(source->received().size(), std::size(frames));
  EXPECT_EQ(delegate->dimensions(), (std::vector<std::optional<Dimensions>>{Dimensions{64, 32}, Dimensions{32, 64}}));
  EXPECT_TRUE(logs.contains("[publish] dimensions: Dimensions(32x64)"));

  // Setting the same size again is no change; clearing it is one, and makes
  // waiters wait again.
  capturer->setDimensions(Dimensions{32, 64});
  capturer->setDimensions(std::nullopt);
  settle();
  EXPECT_EQ(delegate->dimensions(),
            (std::vector<std::optional<Dimensions>>{Dimensions{64, 32}, Dimensions{32, 64}, std::nullopt}));
  // Clearing the dimensions also resets the completer, so a later wait does not return the old
  // size.
  EXPECT_FALSE(impl().dimensionsCompleter.isCompleted());
}

TEST_F(VideoCapturerTest, FramesArrivingDuringProcessingAreDropped) {
  // The two promises make the overlap certain rather than a matter of timing: entered tells the
  // test that the first frame is inside the processor, and release lets that frame go on.
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  // Used only by the processor, which handles one frame at a time, so it needs no lock.
  bool first = true;
  auto processor = std::make_shared<FunctionProcessor>([&](const VideoFrame& frame) -> std::optional<VideoFrame> {
    if (first) {
      first = false;
      entered.set_value();
      // Held until the test has offered a second frame; bounded so a broken
      // test cannot hang the queue.
      releaseFuture.wait_for(std::chrono::seconds(10));
    }
    return frame;
  });
  // The capturer does not keep the processor alive, so the local pointer has to last as long as
  // frames should pass through it.
  capturer->setProcessor(processor);

  LogCapture logs;
  const auto held = picture(32, 32);
  capturer->capture(held);
  // Offering the second picture any earlier would not prove that it arrived in the middle of
  // processing.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  capturer->capture(picture(48, 48));
  // Checked without settle(), which would queue up behind the held frame; the skip is logged
  // before capture returns.
  EXPECT_TRUE(logs.contains("Frame processing hasn't completed yet, skipping frame..."));
  // Has to come before settle(), which would otherwise wait until the processor's own time limit
  // ran out.
  release.set_value();
  settle();

  const auto after = picture(40, 40);
  // A third picture shows that the capturer takes frames again once the held one is done.
  capturer->capture(after);
  settle();
  const auto received = source->received();
  // Widths 32 and 40 arrive; the 48 wide picture offered in between is missing.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].frame.width(), 32);
  EXPECT_EQ(received[1].frame.width(), 40);
}

TEST_F(VideoCapturerTest, ProcessorReplacesFramesAndRenderersSeeTheResult) {
  auto renderer = std::make_shared<RecordingRenderer>();
  capturer->addRenderer(renderer);
  const auto replacement = picture(48, 24);
  // Read on the processing queue and written by the test, so it is changed only after settle(),
  // when no frame is in progress.
  bool dropNext = false;
  auto processor = std::make_shared<FunctionProcessor>([&](const VideoFrame& frame) -> std::optional<VideoFrame> {
    if (dropNext) return std::nullopt;
    EXPECT_EQ(frame.dimensions(), (Dimensions{32, 32}));
    // Buffer, rotation and time stamp all differ from the input, so passing on any part of the
    // original frame would be noticed. The stamp 100 becomes 101.
    return VideoFrame{replacement, VideoRotation::_270, frame.timeStampNs + 1};
  });
  capturer->setProcessor(processor);
  EXPECT_EQ(capturer->processor(), processor);

  capturer->capture(picture(32, 32), 100, VideoRotation::_0);
  settle();
  auto received = source->received();
  ASSERT_EQ(received.size(), 1u);
  const auto* wrapper = dynamic_cast<const rtc::PixelBufferWrapper*>(received[0].frame.buffer.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->pixelBuffer(), replacement);
  EXPECT_EQ(received[0].frame.rotation, VideoRotation::_270);
  EXPECT_EQ(received[0].frame.timeStampNs, 101);
  EXPECT_EQ(capturer->dimensions(), (Dimensions{24, 48}));  // the replacement's size, turned

  const auto frames = renderer->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].buffer, replacement);
  EXPECT_EQ(frames[0].rotation, VideoRotation::_270);
  const auto withDevice = renderer->withDevice();
  ASSERT_EQ(withDevice.size(), 1u);
  EXPECT_EQ(withDevice[0].frame.buffer, replacement);
  // Pictures handed in by the caller come from no device, so the renderer is told of none.
  EXPECT_EQ(withDevice[0].captureDevice, std::nullopt);
  EXPECT_EQ(withDevice[0].options, VideoCaptureOptions(options));

  // A processor that returns nothing drops the frame; the next one passes.
  LogCapture logs;
  dropNext = true;
  capturer->capture(picture(32, 32));
  settle();
  EXPECT_TRUE(logs.contains("VideoProcessor didn't return a frame, skipping frame."));
  // The source and the renderer both stay at one frame, so a dropped frame reaches neither.
  EXPECT_EQ(source->received().size(), 1u);
  EXPECT_EQ(renderer->frames().size(), 1u);
  dropNext = false;
  capturer->capture(picture(32, 32));
  settle();
  EXPECT_EQ(source->received().size(), 2u);
  EXPECT_EQ(renderer->frames().size(), 2u);

  // The processor is held weakly: once its owner lets go, frames pass as captured.
  processor.reset();
  EXPECT_EQ(capturer->processor(), nullptr);
  const auto plain = picture(20, 20);
  capturer->capture(plain);
  settle();
  ASSERT_EQ(renderer->frames().size(), 3u);
  // With the processor gone, the renderer gets the very buffer that was captured and not the
  // replacement.
  EXPECT_EQ(renderer->frames()[2].buffer, plain);
}

// Pixels the library cannot turn into its own frame type.
class ForeignBuffer : public rtc::VideoFrameBuffer {
 public:
  // Well above the smallest accepted side, so it is the buffer's type and not its size that gets
  // the frame dropped.
  std::int32_t width() const override { return 64; }
  std::int32_t height() const override { return 64; }
};

TEST_F(VideoCapturerTest, EngineFrameThatCannotBeConvertedIsDropped) {
  LogCapture logs;
  // Calls process directly, because the capture functions used in these tests take the library's
  // own pictures and samples and could not bring in a foreign buffer.
  impl().process(rtc::VideoFrame{std::make_shared<ForeignBuffer>(), VideoRotation::_0, 1, {}}, impl().capturer,
                 std::string("/dev/video0"), VideoCaptureOptions(CameraCaptureOptions{}));
  settle();
  EXPECT_TRUE(logs.contains("Failed to convert a RTCVideoFrame to VideoFrame."));
  EXPECT_TRUE(source->received().empty());
  // A frame that cannot be converted must not set the dimensions, or publishing could go ahead
  // with a size no delivered frame has.
  EXPECT_EQ(capturer->dimensions(), std::nullopt);

  // The busy flag was cleared: the next frame is processed.
  capturer->capture(picture(16, 16));
  EXPECT_EQ(source->waitForFrames(1).size(), 1u);
}

TEST_F(VideoCapturerTest, RestartWithSameSizeFramesResumesTheDimensionsWait) {
  ASSERT_TRUE(capturer->startCapture());
  capturer->capture(picture(64, 32));
  EXPECT_EQ(runBlocking(impl().dimensionsCompleter.wait(10.0)), (Dimensions{64, 32}));
  // The dimensions resume mid-way through the frame's processing: let it end,
  // or the next frame is dropped as arriving while one is still processed.
  settle();

  ASSERT_TRUE(capturer->stopCapture());
  // Stopping resets the completer but not the stored size. The two then disagree, which is the
  // state the second half of this test depends on.
  EXPECT_FALSE(impl().dimensionsCompleter.isCompleted());  // the next start waits for a frame
  EXPECT_EQ(capturer->dimensions(), (Dimensions{64, 32}));  // but the size is kept

  ASSERT_TRUE(capturer->startCapture());
  // The size equals the stored one and so counts as no change. The completer must be resumed all
  // the same, or whoever waits after a restart would never be told.
  capturer->capture(picture(64, 32));
  settle();
  // Without the first frame's resume this wait would run into its time-out.
  EXPECT_TRUE(impl().dimensionsCompleter.isCompleted());
  EXPECT_EQ(runBlocking(impl().dimensionsCompleter.wait(10.0)), (Dimensions{64, 32}));
  // Resumed without announcing anything: neither a change to none nor a repeat.
  EXPECT_EQ(delegate->dimensions(), (std::vector<std::optional<Dimensions>>{Dimensions{64, 32}}));
  ASSERT_TRUE(capturer->stopCapture());
}

}  // namespace
}  // namespace zentrel
