#pragma once

#include <zentrel/video_frame.h>

#include <optional>

namespace zentrel {

/// Transforms every captured frame before it is sent and rendered locally
/// (a filter, a background blur...). Called on the capturer's processing
/// queue, one frame at a time; a slow processor lowers the frame rate, as
/// frames that arrive meanwhile are dropped.
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
  /// The frame to send instead of `frame`; none drops the frame.
  virtual std::optional<VideoFrame> process(const VideoFrame& frame) = 0;
};

}  // namespace zentrel
