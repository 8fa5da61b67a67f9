#pragma once

#include <zentrel/broadcast_screen_capturer.h>
#include <zentrel/screen_share_capture_options.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "broadcast/broadcast_receiver.h"
#include "platform/socket_path.h"
#include "support/state_sync.h"
#include "support/task.h"
#include "video/buffer_capturer_impl.h"

namespace zentrel {

/// The receiving side behind a `BroadcastScreenCapturer`: one receiver
/// task per first start, holding the capturer weakly.
class BroadcastScreenCapturer::Impl : public BufferCapturer::Impl {
 public:
  /// A capturer whose frames go to `delegate`, the track's video source.
  static std::shared_ptr<BroadcastScreenCapturer> create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                         const ScreenShareCaptureOptions& options);

  Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, const ScreenShareCaptureOptions& options);
  ~Impl() override;

  /// Counts the start; the first one announces the capture size and starts
  /// listening for the extension. False for a nested start, or when the
  /// bundle settings give no socket path (the start stays counted).
  boost::asio::awaitable<bool> startCapture() override;
  /// Counts the stop; the last one closes the receiver, or stops waiting
  /// for the extension.
  boost::asio::awaitable<bool> stopCapture() override;

  /// The receiver, once the extension has connected and until the stop.
  std::shared_ptr<BroadcastReceiver> receiver() const;

  const bool appAudio;

 private:
  struct Receiving {
    /// Changes with every receiver task and every stop, so that a task
    /// whose capture was stopped meanwhile neither keeps its receiver nor
    /// stops a later capture.
    std::uint64_t generation = 0;
    std::shared_ptr<BroadcastReceiver> receiver;
    TaskHandle task;
  };

  bool createReceiver();
  static boost::asio::awaitable<void> receive(std::weak_ptr<Impl> weak, SocketPath path, bool appAudio,
                                              std::uint64_t generation);
  /// Stores the connected receiver unless its capture has been stopped.
  bool keepReceiver(std::uint64_t generation, const std::shared_ptr<BroadcastReceiver>& receiver);
  bool isCurrent(std::uint64_t generation) const;
  void handle(BroadcastReceiver::Element element);
  void endReceiving();

  StateSync<Receiving> receiving_{Receiving{}};
};

}  // namespace zentrel
