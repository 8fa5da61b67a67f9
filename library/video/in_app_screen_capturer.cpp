/*
 * Captures an X11 screen at a fixed rate and feeds the pictures to a video source. Opening creates
 * a grabber and gives it to a GrabLoop, whose thread grabs, timestamps and hands each frame to the
 * capturer through a weak reference. Closing takes the loop out under the mutex and destroys it,
 * which stops the thread. The loop's stop flag has a mutex of its own, separate from the one
 * guarding the loop pointer.
 */
#include "video/in_app_screen_capturer_impl.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <utility>

#include <pthread.h>

#include "platform/x11_screen_grabber.h"

namespace zentrel {

namespace {
constexpr const char* logType = "InAppScreenCapturer";
}  // namespace

// Grabs on a thread of its own, one frame per period. The grabber and the
// stop flag live in a block shared with that thread, so the loop can be
// left to end by itself when it is destroyed from its own thread (its frame
// handler may hold the last reference to the capturer).
class InAppScreenCapturer::Impl::GrabLoop {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<PixelBuffer>, std::int64_t timeStampNs)>;

  GrabLoop(std::unique_ptr<X11ScreenGrabber> grabber, int fps, FrameHandler onFrame)
      : shared_(std::make_shared<Shared>()) {
    shared_->grabber = std::move(grabber);
    // The rate must be positive, which openSource() checks first. At 30 fps on a nanosecond clock
    // the period is 33333333 ns.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps;
    // The closure owns a reference to the shared block and the frame handler itself, so both
    // outlive the GrabLoop if the thread is detached.
    thread_ = std::thread([shared = shared_, period, onFrame = std::move(onFrame)] {
      pthread_setname_np(pthread_self(), "zentrel.screen");
      shared->run(period, onFrame);
    });
  }

  ~GrabLoop() {
    {
      // Setting the flag under the mutex prevents a lost wake-up when the thread has just tested
      // it and is about to sleep.
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
    }
    shared_->wake.notify_all();
    // A thread cannot join itself: join() would throw, and from a destructor that ends the
    // process. Once detached, the thread sees the flag at its next wait and returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  GrabLoop(const GrabLoop&) = delete;
  GrabLoop& operator=(const GrabLoop&) = delete;

 private:
  // The mutex guards only the stop flag. The grabber is set before the thread starts and is used
  // by that thread alone afterwards.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::unique_ptr<X11ScreenGrabber> grabber;

    void run(std::chrono::steady_clock::duration period, const FrameHandler& onFrame) {
      bool warned = false;
      // Deadline of the next grab, starting at once. With a 33 ms period, a round begun at 0 that
      // takes 10 ms is followed by one at 33; if it takes 50 ms, the next follows at 50.
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock lock(mutex);
          // The flag is tested before the deadline, so a stop wins even when the loop is running
          // late. The lock is released before grabbing, so setting the flag does not wait for a
          // grab.
          if (wake.wait_until(lock, next, [&] { return stopped; })) return;
        }
        if (auto frame = grabber->grab()) {
          onFrame(std::move(frame), VideoCapturer::createTimeStampNs());
        } else if (!warned) {
          // Only the first failure of a loop is logged, otherwise a lasting one would log every
          // period; grabbing is still retried.
          warned = true;
          ZT_LOG_OBJ(LogLevel::warning, logType, "Failed to grab the screen of " + grabber->displayName());
        }
        // A grab slower than the period lowers the rate rather than
        // queueing catch-up frames.
        next = std::max(next + period, std::chrono::steady_clock::now());
      }
    }
  };

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

std::shared_ptr<InAppScreenCapturer> InAppScreenCapturer::Impl::create(
    std::weak_ptr<rtc::VideoCapturerDelegate> delegate, ScreenShareCaptureOptions options,
    std::optional<std::string> display, const std::shared_ptr<VideoProcessor>& processor) {
  return makePublic<InAppScreenCapturer>(
      std::make_shared<Impl>(std::move(delegate), options, std::move(display), processor));
}

InAppScreenCapturer::Impl::Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                ScreenShareCaptureOptions options, std::optional<std::string> display,
                                const std::shared_ptr<VideoProcessor>& processor)
    : OwnSourceCapturer(delegate, processor),
      capturer(std::make_shared<rtc::VideoCapturer>(delegate)),
      options(options),
      display(std::move(display)) {}

// Defined here because destroying the loop pointer needs the complete GrabLoop type.
InAppScreenCapturer::Impl::~Impl() = default;

void InAppScreenCapturer::Impl::openSource() {
  if (options.fps <= 0) {
    throw ZentrelError(ZentrelErrorType::invalidParameter,
                       "Screen capture needs a positive fps, not " + std::to_string(options.fps));
  }
  std::string error;
  auto grabber = X11ScreenGrabber::open(display, error);
  if (!grabber) throw ZentrelError(ZentrelErrorType::deviceNotFound, "Cannot capture the screen: " + error);
  const Dimensions size{grabber->width(), grabber->height()};
  ZT_LOG_OBJ(LogLevel::info, logType,
             "Capturing X11 screen " + grabber->displayName() + " at " + size.description() + " " +
                 std::to_string(options.fps) + " fps");

  // Held weakly: the grabbing thread must not keep the capturer alive.
  std::weak_ptr<Impl> weak = std::static_pointer_cast<Impl>(shared_from_this());
  auto onFrame = [weak](std::shared_ptr<PixelBuffer> frame, std::int64_t timeStampNs) {
    auto self = weak.lock();
    if (!self) return;
    self->capturePixelBuffer(std::move(frame), self->capturer, timeStampNs, VideoRotation::_0, self->options);
  };
  // Set before the loop exists, because its thread starts in the constructor and may deliver a
  // frame immediately.
  setDimensions(size);
  auto loop = std::make_unique<GrabLoop>(std::move(grabber), options.fps, std::move(onFrame));
  std::lock_guard lock(mutex_);
  loop_ = std::move(loop);
}

// A call with no loop running swaps in null and does nothing.
void InAppScreenCapturer::Impl::closeSource() {
  std::unique_ptr<GrabLoop> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(loop_);
  }
  // Destroyed outside the lock: it waits for the grabbing thread.
  closing.reset();
}

InAppScreenCapturer::InAppScreenCapturer(std::shared_ptr<Impl> impl) : VideoCapturer(std::move(impl)) {}

const ScreenShareCaptureOptions& InAppScreenCapturer::options() const { return impl().options; }

const std::optional<std::string>& InAppScreenCapturer::display() const { return impl().display; }

InAppScreenCapturer::Impl& InAppScreenCapturer::impl() const {
  return static_cast<Impl&>(VideoCapturer::impl());
}

}  // namespace zentrel
