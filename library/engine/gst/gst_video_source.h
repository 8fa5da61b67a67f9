#pragma once

#include "engine/video_source.h"
#include "support/frame_rate_limiter.h"

#include <gst/video/video-info.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zentrel::rtc::gst {

/// One frame as a source hands it on: raw pixels in a buffer described by
/// `info`, upright, and the size the source wants it sent at (smaller than
/// the pixels when the output format was adapted down).
struct SourceFrame {
  GstBuffer* buffer = nullptr;  // borrowed; a sink refs it to keep it
  GstVideoInfo info;
  std::int32_t outputWidth = 0;
  std::int32_t outputHeight = 0;
};

/// Where a video source's frames go: each sender of its track.
class SourceFrameSink {
 public:
  virtual ~SourceFrameSink() = default;
  /// Called on the capturer's thread; returns at once.
  virtual void pushFrame(const SourceFrame& frame) = 0;
};

/// The source of a local video track in this engine. Captured frames
/// (BGRA pixel buffers or I420) are copied once into a GStreamer buffer,
/// turned upright, thinned to the adapted frame rate, and handed to every
/// sender of the track.
class GstVideoSource : public VideoSource {
 public:
  explicit GstVideoSource(bool isScreencast) : isScreencast_(isScreencast) {}

  bool isScreencast() const override { return isScreencast_; }
  void adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) override;
  void capturerDidCaptureVideoFrame(const std::shared_ptr<VideoCapturer>& capturer, const VideoFrame& frame) override;

  void addSink(const std::shared_ptr<SourceFrameSink>& sink);
  void removeSink(const SourceFrameSink* sink);

  /// The buffer of a frame, upright; null for pixels this engine cannot
  /// take. Exposed for tests.
  static GstBuffer* toGstBuffer(const VideoFrame& frame, GstVideoInfo& info);

 private:
  const bool isScreencast_;
  mutable std::mutex mutex_;
  // Compared by address: no strong reference is made (and so no sink is
  // destroyed) under the lock.
  std::vector<std::pair<const SourceFrameSink*, std::weak_ptr<SourceFrameSink>>> sinks_;
  std::int32_t adaptWidth_ = 0;
  std::int32_t adaptHeight_ = 0;
  FrameRateLimiter limiter_;  // the adapted frame rate
};

}  // namespace zentrel::rtc::gst
