#pragma once

#include "engine/video_frame.h"

namespace zentrel::rtc {

/// Receives the decoded frames of a remote video track.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  /// Called on the track's decoding thread, one frame at a time and in
  /// order; an implementation copies what it needs and returns quickly.
  virtual void renderFrame(const VideoFrame& frame) = 0;
};

}  // namespace zentrel::rtc
