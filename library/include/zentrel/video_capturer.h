#pragma once

#include <zentrel/dimensions.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zentrel {

class VideoCapturerDelegate;
class VideoProcessor;
class VideoRenderer;

/// The base of every video source of a local track. It counts start and
/// stop requests, keeps the size of the last processed frame, and runs
/// every captured frame through one path: format and size checks, the
/// optional processor, the engine's video source and the local renderers.
///
/// Starts and stops nest: the first start starts capturing, and capture
/// stops when as many stops as starts have been made. Delegates and
/// renderers are held weakly and called on queues of their own, never on
/// the caller's thread.
class VideoCapturer {
 public:
  enum class CapturerState : int { stopped = 0, started = 1 };

  class Impl;

  explicit VideoCapturer(std::shared_ptr<Impl> impl);
  virtual ~VideoCapturer();
  VideoCapturer(const VideoCapturer&) = delete;
  VideoCapturer& operator=(const VideoCapturer&) = delete;

  /// Returns whether this call started capturing (only the first of nested
  /// starts does). Blocks until done; never call it on a library queue.
  /// Throws `ZentrelError` when the capturer's own source fails to start.
  bool startCapture();
  /// Callback form: `completion` gets the result or the error, once, on a
  /// pool thread, never inline.
  void startCapture(std::function<void(bool started, std::exception_ptr error)> completion);
  /// Returns whether this call stopped capturing (only the stop matching
  /// the first start does; extra stops change nothing and return false).
  bool stopCapture();
  void stopCapture(std::function<void(bool stopped, std::exception_ptr error)> completion);
  /// Stops, then starts; returns the start's result. A failing stop throws
  /// and nothing is started.
  bool restartCapture();
  void restartCapture(std::function<void(bool started, std::exception_ptr error)> completion);

  CapturerState captureState() const;
  /// The size of the last processed frame after rotation, or the size a
  /// capturer announced before its first frame; none before either.
  std::optional<Dimensions> dimensions() const;
  /// Records new dimensions and tells the delegates when they changed.
  /// For capturers that know their size before the first frame.
  void setDimensions(std::optional<Dimensions> dimensions);

  /// The frame processor, held weakly: the caller keeps it alive.
  std::shared_ptr<VideoProcessor> processor() const;
  void setProcessor(const std::shared_ptr<VideoProcessor>& processor);

  void addDelegate(const std::shared_ptr<VideoCapturerDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<VideoCapturerDelegate>& delegate);
  void removeAllDelegates();

  void addRenderer(const std::shared_ptr<VideoRenderer>& renderer);
  void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer);
  void removeAllRenderers();

  /// The time stamp of a frame captured now: the monotonic clock since
  /// boot, in nanoseconds.
  static std::int64_t createTimeStampNs();

  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

/// "stopped", "started".
std::string_view toString(VideoCapturer::CapturerState state);

}  // namespace zentrel
