#pragma once

#include <zentrel/broadcast_sample_handler_base.h>
#include <zentrel/sample_buffer.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace zentrel {

/// The library's broadcast sample handler: the extension's principal class
/// specialises it and overrides nothing (or only the hooks below).
///
/// Once created it connects an uploader to the host application's socket
/// (found from the bundle settings), forwards every sample to it, announces
/// the start and the end of the broadcast with system-wide notifications,
/// and ends the broadcast when the host asks for it or the connection is
/// lost. Without bundle settings it runs all the same and drops every
/// sample. Callbacks may come from any thread.
class ZTSampleHandler : public BroadcastSampleHandlerBase,
                        public std::enable_shared_from_this<ZTSampleHandler> {
 public:
  /// Creates a handler of type `Handler` (default-constructible, derived
  /// from ZTSampleHandler), then sets up logging, starts connecting the
  /// uploader and subscribes to the host's stop request. These need a weak
  /// reference to the handler, so they cannot happen in its constructor;
  /// a handler not made here never connects.
  template <class Handler = ZTSampleHandler>
  static std::shared_ptr<Handler> create() {
    static_assert(std::is_base_of_v<ZTSampleHandler, Handler>);
    std::shared_ptr<Handler> handler(new Handler());
    handler->didCreate();
    return handler;
  }

  /// Stops connecting and drops the subscription and the uploader.
  ~ZTSampleHandler() override;

  void broadcastStarted(const std::optional<SetupInfo>& setupInfo) override;
  void broadcastPaused() override;
  void broadcastResumed() override;
  void broadcastFinished() override;
  void processSampleBuffer(const SampleBuffer& sampleBuffer, SampleBufferType type) override;

  /// Called when the uploader fails to connect. By default ends the
  /// broadcast with the error (or without one when there is none).
  virtual void connectionDidClose(std::exception_ptr error);
  /// Whether the handler installs its own system-log back-end when it is
  /// created (once per process).
  virtual bool enableLogging() const { return false; }
  /// Whether that back-end logs from the trace level instead of info.
  virtual bool verboseLogging() const { return false; }

  /// Whether the uploader has connected.
  bool hasUploader() const;

  /// Ends the broadcast without error.
  void finishBroadcastWithoutError() { finishBroadcastWithError(nullptr); }

 protected:
  ZTSampleHandler();

 private:
  void didCreate();
  void bootstrapLogging();
  void createUploader();
  void subscribeToStopRequest();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel
