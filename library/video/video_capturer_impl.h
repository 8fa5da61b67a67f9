#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/sample_buffer.h>
#include <zentrel/video_capture_options.h>
#include <zentrel/video_capturer.h>
#include <zentrel/video_capturer_delegate.h>
#include <zentrel/video_frame.h>
#include <zentrel/video_processor.h>
#include <zentrel/video_renderer.h>
#include <zentrel/video_rotation.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/video_capturer.h"
#include "engine/video_frame.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/multicast_delegate.h"
#include "support/state_sync.h"

namespace zentrel {

/// The state and frame path behind a `VideoCapturer`. Capturers with a
/// source of their own (screen broadcast, camera) derive from it and
/// override `startCapture` / `stopCapture`, calling the base first and
/// starting or stopping their source only when it reports a change.
class VideoCapturer::Impl : public std::enable_shared_from_this<VideoCapturer::Impl> {
 public:
  using CapturerState = VideoCapturer::CapturerState;

  struct State {
    /// Start requests not yet matched by a stop.
    int startStopCounter = 0;
    /// The last processed frame's size after rotation.
    std::optional<Dimensions> dimensions;
    std::weak_ptr<VideoProcessor> processor;
    bool isFrameProcessingBusy = false;
  };

  /// How long a wait for dimensions lasts unless the waiter says otherwise,
  /// in seconds.
  static constexpr double defaultDimensionsTimeout = 10;

  /// `delegate` is the engine's video source that receives every processed
  /// frame; `processor` is held weakly.
  explicit Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                const std::shared_ptr<VideoProcessor>& processor = nullptr);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Makes the public capturer of type `Public` over `impl` and wires its
  /// events to it.
  template <class Public, class PublicImpl>
  static std::shared_ptr<Public> makePublic(std::shared_ptr<PublicImpl> impl) {
    auto capturer = std::make_shared<Public>(impl);
    static_cast<Impl&>(*impl).owner_ = capturer;
    return capturer;
  }

  /// Counts a start; true when it took the count from 0 to 1.
  virtual boost::asio::awaitable<bool> startCapture();
  /// Counts a stop; true when it took the count from 1 to 0. Forgets the
  /// dimensions' result then, so the next start waits for a fresh frame.
  virtual boost::asio::awaitable<bool> stopCapture();
  boost::asio::awaitable<bool> restartCapture();

  CapturerState captureState() const;
  std::optional<Dimensions> dimensions() const;
  void setDimensions(std::optional<Dimensions> dimensions);
  std::shared_ptr<VideoProcessor> processor() const;
  void setProcessor(const std::shared_ptr<VideoProcessor>& processor);

  // The capture path, in the order a frame passes it. Called on the
  // source's thread; they check the frame there and queue its processing.
  // Nothing fails towards the caller: a refused frame is logged and dropped.

  /// A platform sample with one picture.
  void captureSampleBuffer(const SampleBuffer& sampleBuffer, const std::shared_ptr<rtc::VideoCapturer>& capturer,
                           const VideoCaptureOptions& options);
  /// A picture, checked for its pixel format and size.
  void capturePixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer, const std::shared_ptr<rtc::VideoCapturer>& capturer,
                          std::int64_t timeStampNs, VideoRotation rotation, const VideoCaptureOptions& options);
  /// An engine frame; dropped while the previous one is being processed.
  void process(rtc::VideoFrame frame, std::shared_ptr<rtc::VideoCapturer> capturer,
               std::optional<std::string> captureDevice, VideoCaptureOptions options);

  /// Whether the engine takes a picture of this format and size; logs the
  /// reason when not.
  static bool acceptsPixelBuffer(std::uint32_t pixelFormat, Dimensions dimensions);
  /// The rotation a sample's orientation attachment asks for.
  static VideoRotation rotation(const SampleBuffer& sampleBuffer);

  /// The public object, while it lives.
  std::shared_ptr<VideoCapturer> owner() const { return owner_.lock(); }

  MulticastDelegate<VideoCapturerDelegate> delegates{"VideoCapturerDelegate"};
  MulticastDelegate<VideoRenderer> rendererDelegates{"VideoCapturerRendererDelegate"};
  /// Resumed with the first dimensions after each start; the publishing
  /// side waits on it.
  AsyncCompleter<Dimensions> dimensionsCompleter{"Dimensions", defaultDimensionsTimeout};
  /// Processes frames one at a time.
  const SerialQueue processingQueue;

 protected:
  StateSync<State> state_;

 private:
  // One frame on the processing queue.
  void processFrame(rtc::VideoFrame frame, const std::shared_ptr<rtc::VideoCapturer>& capturer,
                    const std::optional<std::string>& captureDevice, const VideoCaptureOptions& options);

  const std::weak_ptr<rtc::VideoCapturerDelegate> delegate_;
  std::weak_ptr<VideoCapturer> owner_;
};

}  // namespace zentrel
