#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "support/serial_runner_actor.h"
#include "video/video_capturer_impl.h"

namespace zentrel {

/// A capturer with a source of its own (a camera, the screen): the first
/// start opens the source, the stop matching it closes the source.
///
/// Starts and stops run one at a time, so a source is never opened twice
/// or left open by a stop racing a start. The source is opened before the
/// start is counted: one that cannot open throws from the start and leaves
/// the capturer stopped, without a started and stopped event pair.
class OwnSourceCapturer : public VideoCapturer::Impl {
 public:
  using VideoCapturer::Impl::Impl;

  boost::asio::awaitable<bool> startCapture() override;
  boost::asio::awaitable<bool> stopCapture() override;

 protected:
  /// Opens the source and starts its frames; throws `ZentrelError`, with
  /// nothing left open, when it cannot. Runs on a library thread, never at
  /// the same time as `closeSource`.
  virtual void openSource() = 0;
  /// Stops the source's frames and closes it. Frames it has already handed
  /// to the capture path may still be processed.
  virtual void closeSource() = 0;

 private:
  SerialRunnerActor<bool> sourceRunner_;
};

}  // namespace zentrel
