/*
 * Feeds the samples of a broadcast to an uploader, and ends the broadcast when connecting fails,
 * the link closes or a stop is requested. didCreate() starts a task that connects to a socket path
 * derived from the group identifier; until that task stores the uploader in the synchronized
 * state, samples are dropped. The task and the stop subscription hold the handler weakly, so it
 * must already be owned by a shared_ptr when didCreate() runs.
 */
#include <zentrel/zt_sample_handler.h>

#include "platform/broadcast_bundle_info.h"
#include "broadcast/broadcast_uploader.h"
#include "broadcast/darwin_notification_center.h"
#include "support/state_sync.h"
#include "support/task.h"

#include <zentrel/bundle_info.h>
#include <zentrel/logging.h>
#include <zentrel/os_log_handler.h>

#include <boost/system/system_error.hpp>

#include <mutex>
#include <vector>

namespace zentrel {

namespace asio = boost::asio;

namespace {

constexpr const char* type = "ZTSampleHandler";

// Lines of the connecting task, which runs in a lambda, carry the name of
// the operation that started it.
void logConnect(LogLevel level, const std::string& message) {
  logging::writeObject(level, type, message, nullptr, LogSource{"Zentrel", __FILE__, "createUploader", __LINE__});
}

// Rethrows the error to learn its type. system_error is caught first because it derives from
// std::exception, and its bare code message is preferred to what().
std::string describe(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

struct ZTSampleHandler::Impl {
  struct State {
    std::shared_ptr<BroadcastUploader> uploader;  // set once, by the connecting task
  };
  // Synchronized because the connecting task writes it while the sample and finish callbacks read
  // it.
  StateSync<State> state{State{}};
  std::vector<std::shared_ptr<Subscription>> subscriptions;  // written only while being created
  TaskHandle connectTask;
};

ZTSampleHandler::ZTSampleHandler() : impl_(std::make_unique<Impl>()) {}

ZTSampleHandler::~ZTSampleHandler() {
  impl_->connectTask.cancel();
  for (auto& subscription : impl_->subscriptions) subscription->cancel();
}

void ZTSampleHandler::didCreate() {
  // First, so that the lines logged by the steps below already reach the handler it installs.
  bootstrapLogging();
  ZT_LOG_OBJ(LogLevel::info, type, "ZTSampleHandler created");
  createUploader();
  subscribeToStopRequest();
}

void ZTSampleHandler::bootstrapLogging() {
  if (!enableLogging()) return;
  static std::once_flag once;
  // Only the first call to reach call_once sets the level: a later handler with another
  // verboseLogging() changes nothing. One with logging disabled returned above, leaving the once
  // flag unused.
  const LogLevel level = verboseLogging() ? LogLevel::trace : LogLevel::info;
  std::call_once(once, [level] {
    OSLog log{BundleInfo::main().bundleIdentifier().value_or(""), "ZTSampleHandler"};
    logging::bootstrap(std::make_shared<OSLogHandler>(level, std::move(log), LogMetadata{}));
  });
}

void ZTSampleHandler::createUploader() {
  const auto group = BroadcastBundleInfo::groupIdentifier();
  const auto path = group ? BroadcastBundleInfo::socketPath(*group) : std::nullopt;
  if (!path) {
    ZT_LOG_OBJ(LogLevel::error, type, "Bundle settings improperly configured for screen capture");
    return;
  }
  // Captures nothing and takes its inputs as parameters: parameters are kept in the coroutine
  // frame, while captures would live in the closure, which is gone when createUploader() returns.
  auto connect = [](std::weak_ptr<ZTSampleHandler> weak, SocketPath socketPath) -> asio::awaitable<void> {
    std::shared_ptr<BroadcastUploader> uploader;
    std::exception_ptr failure;
    try {
      uploader = co_await BroadcastUploader::connect(std::move(socketPath));
    } catch (...) {
      failure = std::current_exception();
    }
    // Locked only after the wait, so that a slow connection attempt does not keep the handler
    // alive.
    auto self = weak.lock();
    if (!self) co_return;  // destroyed meanwhile; a new uploader closes with its last reference
    if (uploader) {
      self->impl_->state.mutate([&](Impl::State& s) { s.uploader = std::move(uploader); });
      logConnect(LogLevel::info, "Uploader connected");
      co_return;
    }
    logConnect(LogLevel::error, "Uploader connection failed: " + describe(failure));
    self->connectionDidClose(failure);
  };
  impl_->connectTask = spawnTask(connect(weak_from_this(), *path));
}

void ZTSampleHandler::subscribeToStopRequest() {
  // A strong capture would be a cycle: the handler owns the subscription, whose callback would own
  // the handler.
  std::weak_ptr<ZTSampleHandler> weak = weak_from_this();
  auto subscription = DarwinNotificationCenter::shared()
                          .publisher(DarwinNotification::broadcastRequestStop)
                          .sink([weak](DarwinNotification) {
                            logging::writeObject(LogLevel::info, type, "Received stop request", nullptr,
                                                 LogSource{"Zentrel", __FILE__, "subscribeToStopRequest", __LINE__});
                            if (auto self = weak.lock()) self->finishBroadcastWithoutError();
                          });
  impl_->subscriptions.push_back(std::move(subscription));
}

void ZTSampleHandler::connectionDidClose(std::exception_ptr error) { finishBroadcastWithError(error); }

bool ZTSampleHandler::hasUploader() const { return impl_->state.get(&Impl::State::uploader) != nullptr; }

void ZTSampleHandler::broadcastStarted(const std::optional<SetupInfo>&) {
  ZT_LOG_OBJ(LogLevel::info, type, "Broadcast started");
  DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastStarted);
}

void ZTSampleHandler::broadcastPaused() { ZT_LOG_OBJ(LogLevel::info, type, "Broadcast paused"); }

void ZTSampleHandler::broadcastResumed() { ZT_LOG_OBJ(LogLevel::info, type, "Broadcast resumed"); }

void ZTSampleHandler::broadcastFinished() {
  ZT_LOG_OBJ(LogLevel::info, type, "Broadcast finished");
  DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastStopped);
  if (auto uploader = impl_->state.get(&Impl::State::uploader)) uploader->close();
}

void ZTSampleHandler::processSampleBuffer(const SampleBuffer& sampleBuffer, SampleBufferType sampleType) {
  // A shared reference of its own keeps the uploader alive for the whole upload, outside the
  // state's synchronization.
  const auto uploader = impl_->state.get(&Impl::State::uploader);
  if (!uploader) return;  // not connected yet: dropped
  try {
    uploader->upload(sampleBuffer, sampleType);
  } catch (const BroadcastUploader::Error& error) {
    // A closed connection counts as an ordinary end of the broadcast; other failures cost this
    // sample alone, and the next one is tried again.
    if (error.code() == BroadcastUploader::Error::Code::connectionClosed) {
      finishBroadcastWithoutError();
    } else {
      ZT_LOG_OBJ(LogLevel::error, type, std::string("Failed to send sample: ") + error.what());
    }
  } catch (const std::exception& error) {
    ZT_LOG_OBJ(LogLevel::error, type, std::string("Failed to send sample: ") + error.what());
  }
}

}  // namespace zentrel
