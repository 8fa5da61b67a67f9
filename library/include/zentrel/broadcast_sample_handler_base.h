#pragma once

#include <zentrel/sample_buffer.h>

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zentrel {

/// The platform's base class of a broadcast extension's principal object.
///
/// The platform (on this system, the extension's driver program) creates
/// the handler, calls `broadcastStarted`, feeds samples through
/// `processSampleBuffer` from threads of its choosing, and calls
/// `broadcastFinished` when the broadcast ends. The handler may ask for
/// that end at any time with `finishBroadcastWithError`.
class BroadcastSampleHandlerBase {
 public:
  /// Setup information handed over when the broadcast starts.
  using SetupInfo = std::map<std::string, std::string>;
  /// Receives a request to end the broadcast; a null error means "without
  /// error".
  using FinishHandler = std::function<void(std::exception_ptr error)>;

  BroadcastSampleHandlerBase() = default;
  virtual ~BroadcastSampleHandlerBase() = default;
  BroadcastSampleHandlerBase(const BroadcastSampleHandlerBase&) = delete;
  BroadcastSampleHandlerBase& operator=(const BroadcastSampleHandlerBase&) = delete;

  virtual void broadcastStarted(const std::optional<SetupInfo>& setupInfo) { (void)setupInfo; }
  virtual void broadcastPaused() {}
  virtual void broadcastResumed() {}
  virtual void broadcastFinished() {}
  virtual void processSampleBuffer(const SampleBuffer& sampleBuffer, SampleBufferType type) {
    (void)sampleBuffer;
    (void)type;
  }

  /// Asks the platform to end the broadcast, with an error or without one
  /// (null); the platform then calls `broadcastFinished()`. Safe from any
  /// thread. A request made before the platform installed its handler is
  /// delivered when it does; only the first request counts.
  void finishBroadcastWithError(std::exception_ptr error);

  /// Platform side: installs the receiver of finish requests.
  void setFinishBroadcastHandler(FinishHandler handler);

 private:
  std::mutex mutex_;
  FinishHandler finishHandler_;
  bool finishRequested_ = false;
  std::exception_ptr pendingError_;
  bool pending_ = false;
};

}  // namespace zentrel
