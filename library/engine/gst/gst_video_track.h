#pragma once

#include "engine/gst/gst_video_source.h"
#include "engine/video_track.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

/// A video track of this engine: local (fed by a `GstVideoSource`) or
/// remote (fed by a receiver's decoders).
class GstVideoTrack : public VideoTrack {
 public:
  static std::shared_ptr<GstVideoTrack> local(std::shared_ptr<GstVideoSource> source, std::string trackId);
  static std::shared_ptr<GstVideoTrack> remote(std::string trackId);

  std::string trackId() const override { return trackId_; }
  MediaType kind() const override { return MediaType::video; }
  bool isEnabled() const override { return enabled_.load(); }
  void setEnabled(bool enabled) override { enabled_.store(enabled); }
  MediaStreamTrackState readyState() const override {
    return ended_.load() ? MediaStreamTrackState::ended : MediaStreamTrackState::live;
  }
  std::shared_ptr<VideoSource> source() const override { return source_; }
  bool shouldReceive() const override { return shouldReceive_.load(); }
  void setShouldReceive(bool shouldReceive) override { shouldReceive_.store(shouldReceive); }
  void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) override;
  void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) override;

  const std::shared_ptr<GstVideoSource>& gstSource() const { return source_; }
  /// Hands a decoded frame to the renderers, unless the track is disabled.
  void deliver(const VideoFrame& frame);
  /// A remote track ends when its connection closes.
  void end() { ended_.store(true); }

 private:
  GstVideoTrack(std::shared_ptr<GstVideoSource> source, std::string trackId)
      : source_(std::move(source)), trackId_(std::move(trackId)) {}

  const std::shared_ptr<GstVideoSource> source_;
  const std::string trackId_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> ended_{false};
  std::atomic<bool> shouldReceive_{true};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<VideoRenderer>> renderers_;
};

}  // namespace zentrel::rtc::gst
