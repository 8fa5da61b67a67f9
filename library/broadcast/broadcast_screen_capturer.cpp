/*
 * Runs the receiving side of a screen share: a start sets the dimensions and spawns one task that
 * waits for the extension, then feeds its images to the capture pipeline and its audio to the
 * mixer. The receiver, the task handle and a generation number sit together behind one lock.
 * Starting a receiver and ending one both raise the generation, and the task compares its own
 * number with the current one before it keeps a receiver or stops the capture. The last stop and
 * the destructor both go through endReceiving.
 */
#include "broadcast/broadcast_screen_capturer_impl.h"

#include <zentrel/audio_manager.h>
#include <zentrel/logging.h>
#include <zentrel/main_screen.h>

#include <exception>
#include <utility>
#include <variant>

#include "platform/broadcast_bundle_info.h"
#include "support/utils.h"

namespace zentrel {

namespace asio = boost::asio;

namespace {
constexpr const char* logType = "BroadcastScreenCapturer";
}  // namespace

std::shared_ptr<BroadcastScreenCapturer> BroadcastScreenCapturer::Impl::create(
    std::weak_ptr<rtc::VideoCapturerDelegate> delegate, const ScreenShareCaptureOptions& options) {
  return makePublic<BroadcastScreenCapturer>(std::make_shared<Impl>(std::move(delegate), options));
}

BroadcastScreenCapturer::Impl::Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                    const ScreenShareCaptureOptions& options)
    : BufferCapturer::Impl(std::move(delegate), BufferCaptureOptions::from(options)), appAudio(options.appAudio) {}

BroadcastScreenCapturer::Impl::~Impl() { endReceiving(); }

asio::awaitable<bool> BroadcastScreenCapturer::Impl::startCapture() {
  const bool started = co_await BufferCapturer::Impl::startCapture();
  if (!started) co_return false;
  // Announced before the first frame, so that publishing can size its
  // encodings while the extension is still being started.
  setDimensions(MainScreen::size().aspectFit(options.dimensions.max()).toEncodeSafeDimensions());
  co_return createReceiver();
}

asio::awaitable<bool> BroadcastScreenCapturer::Impl::stopCapture() {
  const bool stopped = co_await BufferCapturer::Impl::stopCapture();
  if (stopped) endReceiving();
  co_return stopped;
}

std::shared_ptr<BroadcastReceiver> BroadcastScreenCapturer::Impl::receiver() const {
  return receiving_.get(&Receiving::receiver);
}

bool BroadcastScreenCapturer::Impl::createReceiver() {
  std::optional<SocketPath> path;
  if (const auto group = BroadcastBundleInfo::groupIdentifier()) path = BroadcastBundleInfo::socketPath(*group);
  if (!path) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Bundle settings improperly configured for screen capture");
    return false;
  }
  // Taken before the task is spawned, since the task compares it as soon as it runs. From 0, a
  // start makes it 1, a stop 2 and the next start 3, so a leftover task holding 1 no longer
  // matches.
  const std::uint64_t generation = receiving_.mutate([](Receiving& s) { return ++s.generation; });
  const std::weak_ptr<Impl> weak = std::static_pointer_cast<Impl>(shared_from_this());
  TaskHandle task = spawnTask(receive(weak, std::move(*path), appAudio, generation));
  // A stop that came in between has already ended this generation.
  const bool kept = receiving_.mutate([&](Receiving& s) {
    if (s.generation != generation) return false;
    std::swap(s.task, task);
    return true;
  });
  if (!kept) task.cancel();
  return true;
}

asio::awaitable<void> BroadcastScreenCapturer::Impl::receive(std::weak_ptr<Impl> weak, SocketPath path,
                                                             bool appAudio, std::uint64_t generation) {
  {
    // A stop right after the start usually comes before the task runs:
    // then it does not listen at all.
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
  }
  std::exception_ptr failure;
  try {
    auto receiver = co_await BroadcastReceiver::create(std::move(path));
    ZT_LOG_OBJ(LogLevel::debug, logType, "Broadcast receiver connected");
    {
      auto self = weak.lock();
      // The check and the store are one locked step, so a stop either finds this receiver and
      // closes it, or has already moved the generation on and leaves the closing to this branch.
      if (!self || !self->keepReceiver(generation, receiver)) {
        receiver->close();
        co_return;
      }
    }
    if (appAudio) co_await receiver->enableAudio();
    auto elements = receiver->elements();
    for (;;) {
      auto element = co_await elements.next();
      if (!element) break;
      // Held only while handing the element on: the extension's stream
      // must not keep the capturer alive. Its destructor closes the stream.
      auto self = weak.lock();
      if (!self) co_return;
      self->handle(std::move(*element));
    }
  } catch (...) {
    // Only stored here, because a coroutine cannot co_await inside a catch handler and the stop
    // below has to be awaited.
    failure = std::current_exception();
  }
  auto self = weak.lock();
  const bool current = self && self->isCurrent(generation);
  if (failure) {
    // After its owner's stop the failure is that stop's cancellation.
    if (!current) co_return;
    ZT_LOG_OBJ(LogLevel::error, logType, "Broadcast receiver error: " + errorText(failure));
  } else {
    ZT_LOG_OBJ(LogLevel::debug, logType, "Broadcast receiver closed");
    if (!current) co_return;
  }
  // The strong pointer is held across this await, so the capturer outlives its own stop.
  const bool stopped = co_await self->stopCapture();
  (void)stopped;
}

bool BroadcastScreenCapturer::Impl::keepReceiver(std::uint64_t generation,
                                                 const std::shared_ptr<BroadcastReceiver>& receiver) {
  return receiving_.mutate([&](Receiving& s) {
    if (s.generation != generation) return false;
    s.receiver = receiver;
    return true;
  });
}

bool BroadcastScreenCapturer::Impl::isCurrent(std::uint64_t generation) const {
  return receiving_.get(&Receiving::generation) == generation;
}

void BroadcastScreenCapturer::Impl::handle(BroadcastReceiver::Element element) {
  if (auto* image = std::get_if<BroadcastReceiver::Image>(&element)) {
    // Stamped at hand-over, since the element carries no time of its own.
    capture(std::move(image->pixelBuffer), VideoCapturer::createTimeStampNs(), image->rotation);
  } else if (auto* audio = std::get_if<BroadcastReceiver::Audio>(&element)) {
    AudioManager::shared().mixer()->enqueueAppAudio(*audio->buffer);
  }
}

void BroadcastScreenCapturer::Impl::endReceiving() {
  std::shared_ptr<BroadcastReceiver> receiver;
  TaskHandle task;
  // Taken out under the lock, ended outside it.
  receiving_.mutate([&](Receiving& s) {
    // Raised even when no receiver is stored yet, so that a task still connecting is refused by
    // keepReceiver. A repeated call, such as the destructor's after a stop, finds both slots empty
    // and only moves the number.
    ++s.generation;
    receiver.swap(s.receiver);
    std::swap(task, s.task);
  });
  // Cancelling reaches a task that still waits for the extension, when there is no receiver to
  // close yet.
  task.cancel();
  if (receiver) receiver->close();
}

BroadcastScreenCapturer::BroadcastScreenCapturer(std::shared_ptr<Impl> impl) : BufferCapturer(std::move(impl)) {}

bool BroadcastScreenCapturer::appAudio() const { return impl().appAudio; }

BroadcastScreenCapturer::Impl& BroadcastScreenCapturer::impl() const {
  // The constructor accepts only this class's Impl, so the downcast holds.
  return static_cast<Impl&>(BufferCapturer::impl());
}

}  // namespace zentrel
