/*
 * Counts starts and stops, and carries captured frames to their consumers. The counter shares a
 * locked state with the last size, the processor and a busy flag, and delegates hear of a start or
 * stop only when it moves between 0 and 1. Sample buffers are unpacked to pixel buffers, which are
 * checked and posted to a serial queue. There a frame passes the processor, if one is set, updates
 * the dimensions and goes to the engine's delegate and the renderers. The public class forwards to
 * the shared Impl, either blocking or reporting to a completion.
 */
#include "video/video_capturer_impl.h"

#include <zentrel/logging.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "support/block_on.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "VideoCapturer";

// Frames below this size on either side are refused: encoders need at
// least 16 x 16.
constexpr std::int32_t minimumCaptureSide = 16;

// Gives nullopt when the frame's buffer is missing, is no PixelBufferWrapper or wraps nothing,
// since a VideoFrame carries the pixel buffer itself.
std::optional<VideoFrame> toVideoFrame(const rtc::VideoFrame& frame) {
  const auto* wrapper = dynamic_cast<const rtc::PixelBufferWrapper*>(frame.buffer.get());
  if (wrapper == nullptr || !wrapper->pixelBuffer()) return std::nullopt;
  return VideoFrame{wrapper->pixelBuffer(), frame.rotation, frame.timeStampNs};
}

rtc::VideoFrame toEngineFrame(const VideoFrame& frame) {
  return {std::make_shared<rtc::PixelBufferWrapper>(frame.buffer), frame.rotation, frame.timeStampNs, {}};
}

// Runs a start or stop of `impl` on a task and reports to `completion`.
void runWithCompletion(std::shared_ptr<VideoCapturer::Impl> impl,
                       awaitable<bool> (VideoCapturer::Impl::*operation)(),
                       std::function<void(bool, std::exception_ptr)> completion) {
  // The lambda takes its values as parameters and captures nothing. A coroutine keeps its
  // parameters in its own frame, whereas captures would die with the lambda when this function
  // returns, while the task may still be running.
  auto body = [](std::shared_ptr<VideoCapturer::Impl> self, awaitable<bool> (VideoCapturer::Impl::*op)(),
                 std::function<void(bool, std::exception_ptr)> done) -> awaitable<void> {
    bool result = false;
    std::exception_ptr error;
    try {
      const bool value = co_await ((*self).*op)();
      result = value;
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    // After a failure this passes false with the exception, otherwise the result with a null
    // pointer. An empty completion is skipped. The call sits outside the try block, so an
    // exception from the completion is not reported back to it.
    if (done) done(result, error);
  };
  spawnTask(body(std::move(impl), operation, std::move(completion)));
}

}  // namespace

// MARK: - VideoCapturer::Impl

VideoCapturer::Impl::Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                          const std::shared_ptr<VideoProcessor>& processor)
    : processingQueue(Executors::makeSerialQueue("io.zentrel.videocapturer.processing")),
      state_(State{0, std::nullopt, processor, false}),
      delegate_(std::move(delegate)) {}

// Only logs a start left without its stop; it does not stop anything or notify the delegates.
VideoCapturer::Impl::~Impl() {
  if (state_.get(&State::startStopCounter) != 0) {
    ZT_LOG_OBJ(LogLevel::error, logType, "captureState is not .stopped, capturer must be stopped before deinit.");
  }
}

// True only for the start that takes the counter from 0 to 1; further starts raise it and return
// false. Each start needs its own stop: after two starts the first stop goes from 2 to 1 and the
// capturer stays started.
awaitable<bool> VideoCapturer::Impl::startCapture() {
  const auto [didStart, oldCounter] = state_.mutate([&](State& state) {
    const int old = state.startStopCounter;
    state.startStopCounter = old + 1;
    if (old == 0) {
      // Notified under the state's lock so that racing starts and stops
      // reach the delegates in the order they took effect.
      delegates.notify([owner = owner_](VideoCapturerDelegate& delegate) {
        // The notification holds the owner weakly, so it neither keeps the capturer alive nor
        // calls the delegate once it is gone.
        if (auto capturer = owner.lock()) delegate.capturerDidUpdateState(capturer, CapturerState::started);
      });
    }
    return std::pair(old == 0, old);
  });
  ZT_LOG_OBJ(LogLevel::debug, logType,
             "startStopCounter " + std::to_string(oldCounter) + " -> " + std::to_string(oldCounter + 1));
  co_return didStart;
}

awaitable<bool> VideoCapturer::Impl::stopCapture() {
  const auto [didStop, oldCounter] = state_.mutate([&](State& state) {
    const int old = state.startStopCounter;
    // A stop without a start changes nothing. Were the counter to fall to -1, the next start would
    // bring it to 0 and leave the capturer stopped.
    if (old < 1) return std::pair(false, std::optional<int>());
    state.startStopCounter = old - 1;
    if (old == 1) {
      delegates.notify([owner = owner_](VideoCapturerDelegate& delegate) {
        if (auto capturer = owner.lock()) delegate.capturerDidUpdateState(capturer, CapturerState::stopped);
      });
      // Waits begun after this stop are answered by the next run's first size, not by the old one.
      dimensionsCompleter.reset();
    }
    return std::pair(old == 1, std::optional<int>(old));
  });
  if (oldCounter) {
    ZT_LOG_OBJ(LogLevel::debug, logType,
               "startStopCounter " + std::to_string(*oldCounter) + " -> " + std::to_string(*oldCounter - 1));
  }
  co_return didStop;
}

awaitable<bool> VideoCapturer::Impl::restartCapture() {
  // From a counter of 1 this goes to 0 and back, and both events are sent. From 2 it goes to 1 and
  // back to 2, so nothing restarts and the result is false. From 0 the stop does nothing and this
  // is a plain start. Both calls are virtual, so OwnSourceCapturer closes and reopens its source.
  const bool stopped = co_await stopCapture();
  (void)stopped;  // only a failure of the stop matters here
  const bool started = co_await startCapture();
  co_return started;
}

VideoCapturer::CapturerState VideoCapturer::Impl::captureState() const {
  return state_.get(&State::startStopCounter) != 0 ? CapturerState::started : CapturerState::stopped;
}

std::optional<Dimensions> VideoCapturer::Impl::dimensions() const { return state_.get(&State::dimensions); }

void VideoCapturer::Impl::setDimensions(std::optional<Dimensions> dimensions) {
  // Storing the size, notifying the delegates and settling the completer share one lock, so racing
  // calls take effect in the same order for all three.
  const bool changed = state_.mutate([&](State& state) {
    if (state.dimensions == dimensions) {
      // A stop forgets the completer's result but keeps the size. Without
      // this, frames of the same size after a restart would never answer
      // the waits for dimensions, and a re-publish would wait out its
      // time-out.
      if (dimensions && !dimensionsCompleter.isCompleted()) dimensionsCompleter.resume(*dimensions);
      return false;
    }
    state.dimensions = dimensions;
    delegates.notify([owner = owner_, dimensions](VideoCapturerDelegate& delegate) {
      if (auto capturer = owner.lock()) delegate.capturerDidUpdateDimensions(capturer, dimensions);
    });
    if (dimensions) {
      dimensionsCompleter.resume(*dimensions);
    } else {
      // Clearing the size withdraws the earlier answer, so later waits hold until a new size
      // arrives.
      dimensionsCompleter.reset();
    }
    return true;
  });
  if (changed && dimensions) {
    ZT_LOG_OBJ(LogLevel::debug, logType, "[publish] dimensions: " + dimensions->description());
  }
}

// Null when no processor is set and also when its owner has let it go, because the state holds it
// weakly.
std::shared_ptr<VideoProcessor> VideoCapturer::Impl::processor() const {
  return state_.get(&State::processor).lock();
}

void VideoCapturer::Impl::setProcessor(const std::shared_ptr<VideoProcessor>& processor) {
  state_.mutate([&](State& state) { state.processor = processor; });
}

void VideoCapturer::Impl::captureSampleBuffer(const SampleBuffer& sampleBuffer,
                                              const std::shared_ptr<rtc::VideoCapturer>& capturer,
                                              const VideoCaptureOptions& options) {
  // Seconds beyond this do not fit a signed 64-bit count of nanoseconds.
  constexpr double maxPresentationSeconds = 9.2e9;
  const double presentationTime = sampleBuffer.presentationTimeStamp();
  // The range check also keeps the later cast defined: 9.2e9 seconds make 9.2e18 nanoseconds, just
  // under the signed limit of about 9.22e18. NaN and infinity have no integer value at all.
  if (sampleBuffer.numSamples() != 1 || !std::isfinite(presentationTime) ||
      std::abs(presentationTime) >= maxPresentationSeconds) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Failed to capture, buffer is not ready");
    return;
  }
  const VideoRotation frameRotation = rotation(sampleBuffer);
  const auto& pixelBuffer = sampleBuffer.imageBuffer();
  if (!pixelBuffer) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Failed to capture, pixel buffer not found");
    return;
  }
  // Seconds become whole nanoseconds, cut towards zero: 1.5 gives 1500000000.
  const auto timeStampNs = static_cast<std::int64_t>(presentationTime * 1e9);
  capturePixelBuffer(pixelBuffer, capturer, timeStampNs, frameRotation, options);
}

void VideoCapturer::Impl::capturePixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer,
                                             const std::shared_ptr<rtc::VideoCapturer>& capturer,
                                             std::int64_t timeStampNs, VideoRotation rotation,
                                             const VideoCaptureOptions& options) {
  if (!pixelBuffer) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Failed to capture, pixel buffer not found");
    return;
  }
  // Refused here, before anything is queued. process does not repeat this test for frames handed
  // to it directly.
  if (!acceptsPixelBuffer(pixelBuffer->pixelFormat(), {pixelBuffer->width(), pixelBuffer->height()})) return;
  rtc::VideoFrame frame{std::make_shared<rtc::PixelBufferWrapper>(std::move(pixelBuffer)), rotation, timeStampNs, {}};
  // No capture device is known on this path, so renderers are given nullopt for it.
  process(std::move(frame), capturer, std::nullopt, options);
}

void VideoCapturer::Impl::process(rtc::VideoFrame frame, std::shared_ptr<rtc::VideoCapturer> capturer,
                                  std::optional<std::string> captureDevice, VideoCaptureOptions options) {
  // Checked here rather than queued behind: a slow processor lowers the
  // frame rate instead of adding delay. A second frame can still slip in
  // before the queue sets the flag; the queue then runs them in turn.
  if (state_.get(&State::isFrameProcessingBusy)) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Frame processing hasn't completed yet, skipping frame...");
    return;
  }
  // The queued work holds the Impl weakly, so a waiting frame does not prolong its life. The frame
  // and its details are moved in because they must last until the queue gets to them.
  auto work = [weak = weak_from_this(), frame = std::move(frame), capturer = std::move(capturer),
               captureDevice = std::move(captureDevice), options = std::move(options)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->processFrame(std::move(frame), capturer, captureDevice, options);
  };
  boost::asio::post(processingQueue.executor, std::move(work));
}

void VideoCapturer::Impl::processFrame(rtc::VideoFrame frame, const std::shared_ptr<rtc::VideoCapturer>& capturer,
                                       const std::optional<std::string>& captureDevice,
                                       const VideoCaptureOptions& options) {
  state_.mutate([](State& state) { state.isFrameProcessingBusy = true; });
  // Clears the flag on each way out, early returns and exceptions included. Left set, it would
  // make process skip all later frames.
  struct ClearBusy {
    StateSync<State>& state;
    ~ClearBusy() {
      state.mutate([](State& s) { s.isFrameProcessingBusy = false; });
    }
  } clearBusy{state_};

  try {
    auto videoFrame = toVideoFrame(frame);
    if (!videoFrame) {
      ZT_LOG_OBJ(LogLevel::error, logType, "Failed to convert a RTCVideoFrame to VideoFrame.");
      return;
    }
    // Fetched anew for each frame, so setProcessor takes effect without a restart, and held here
    // so that the processor lives through the call.
    if (auto frameProcessor = processor()) {
      auto processed = frameProcessor->process(*videoFrame);
      // A frame without pixels has nothing to send either.
      if (!processed || !processed->buffer) {
        ZT_LOG_OBJ(LogLevel::warning, logType, "VideoProcessor didn't return a frame, skipping frame.");
        return;
      }
      videoFrame = std::move(processed);
      // Rebuilt so that the delegate receives the processor's pixels, rotation and time stamp.
      // Without a processor the original frame goes on as it came.
      frame = toEngineFrame(*videoFrame);
    }

    // The reported size is that of the upright picture: a 1280 x 720 frame with a quarter turn
    // counts as 720 x 1280. The pixels themselves are not turned here.
    const bool quarterTurn = frame.rotation == VideoRotation::_90 || frame.rotation == VideoRotation::_270;
    setDimensions(quarterTurn ? Dimensions{frame.height(), frame.width()} : Dimensions{frame.width(), frame.height()});

    if (auto delegate = delegate_.lock()) delegate->capturerDidCaptureVideoFrame(capturer, frame);

    // Spares the copies of frame, device and options made for the notification when nobody
    // renders.
    if (rendererDelegates.isDelegatesNotEmpty()) {
      rendererDelegates.notify([videoFrame = *videoFrame, captureDevice, options](VideoRenderer& renderer) {
        renderer.renderFrame(videoFrame);
        renderer.renderFrameCaptureDeviceCaptureOptions(videoFrame, captureDevice, options);
      });
    }
  } catch (const std::exception& e) {
    // A throwing processor or source must not take the pool's thread down.
    ZT_LOG_OBJ(LogLevel::error, logType, std::string("Frame processing failed: ") + e.what());
  } catch (...) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Frame processing failed");
  }
}

// Both sides must reach the minimum: 16 x 16 passes, while 640 x 15 is refused.
bool VideoCapturer::Impl::acceptsPixelBuffer(std::uint32_t pixelFormat, Dimensions dimensions) {
  if (!rtc::PixelBufferWrapper::supportedPixelFormats().contains(pixelFormat)) {
    ZT_LOG_OBJ(LogLevel::warning, logType,
               "Skipping capture for unsupported pixel format: " + std::to_string(pixelFormat));
    return false;
  }
  if (dimensions.width < minimumCaptureSide || dimensions.height < minimumCaptureSide) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Skipping capture for dimensions: " + dimensions.description());
    return false;
  }
  return true;
}

VideoRotation VideoCapturer::Impl::rotation(const SampleBuffer& sampleBuffer) {
  const std::optional<std::int64_t> orientation = sampleBuffer.videoOrientation();
  if (!orientation) return VideoRotation::_0;
  // Compared as integers, so a value that is no known orientation falls to the default instead of
  // being cast to the enum. Mirrored orientations share the turn of their plain ones; the
  // mirroring is not passed on.
  switch (*orientation) {
    case static_cast<std::int64_t>(ImageOrientation::right):
    case static_cast<std::int64_t>(ImageOrientation::rightMirrored): return VideoRotation::_270;
    case static_cast<std::int64_t>(ImageOrientation::leftMirrored):
    case static_cast<std::int64_t>(ImageOrientation::left): return VideoRotation::_90;
    default: return VideoRotation::_0;
  }
}

// MARK: - VideoCapturer

VideoCapturer::VideoCapturer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

VideoCapturer::~VideoCapturer() = default;

// Holds up the calling thread until the start is done; the overload with a completion returns
// without waiting.
bool VideoCapturer::startCapture() { return blockOn(impl_->startCapture()); }

void VideoCapturer::startCapture(std::function<void(bool, std::exception_ptr)> completion) {
  // The task shares ownership of the Impl, so it can finish after this object is gone. Calling
  // through the member pointer still dispatches virtually, so a subclass's override runs.
  runWithCompletion(impl_, &Impl::startCapture, std::move(completion));
}

bool VideoCapturer::stopCapture() { return blockOn(impl_->stopCapture()); }

void VideoCapturer::stopCapture(std::function<void(bool, std::exception_ptr)> completion) {
  runWithCompletion(impl_, &Impl::stopCapture, std::move(completion));
}

bool VideoCapturer::restartCapture() { return blockOn(impl_->restartCapture()); }

void VideoCapturer::restartCapture(std::function<void(bool, std::exception_ptr)> completion) {
  runWithCompletion(impl_, &Impl::restartCapture, std::move(completion));
}

VideoCapturer::CapturerState VideoCapturer::captureState() const { return impl_->captureState(); }

std::optional<Dimensions> VideoCapturer::dimensions() const { return impl_->dimensions(); }

void VideoCapturer::setDimensions(std::optional<Dimensions> dimensions) { impl_->setDimensions(dimensions); }

std::shared_ptr<VideoProcessor> VideoCapturer::processor() const { return impl_->processor(); }

// The caller has to keep the processor alive: once it is gone, frames go out unprocessed.
void VideoCapturer::setProcessor(const std::shared_ptr<VideoProcessor>& processor) { impl_->setProcessor(processor); }

void VideoCapturer::addDelegate(const std::shared_ptr<VideoCapturerDelegate>& delegate) { impl_->delegates.add(delegate); }

void VideoCapturer::removeDelegate(const std::shared_ptr<VideoCapturerDelegate>& delegate) {
  impl_->delegates.remove(delegate);
}

void VideoCapturer::removeAllDelegates() { impl_->delegates.removeAllDelegates(); }

void VideoCapturer::addRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  impl_->rendererDelegates.add(renderer);
}

void VideoCapturer::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  impl_->rendererDelegates.remove(renderer);
}

// Empties the renderers only; delegates added with addDelegate and the engine's delegate stay.
void VideoCapturer::removeAllRenderers() { impl_->rendererDelegates.removeAllDelegates(); }

// Stamps serve for order and differences between frames, not as the time of day.
std::int64_t VideoCapturer::createTimeStampNs() {
  // steady_clock is CLOCK_MONOTONIC here: time since boot, never set back.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

std::string_view toString(VideoCapturer::CapturerState state) {
  switch (state) {
    case VideoCapturer::CapturerState::stopped: return "stopped";
    case VideoCapturer::CapturerState::started: return "started";
  }
  // Reached only by a value that matches neither case, as a cast can produce.
  return "unknown";
}

}  // namespace zentrel
