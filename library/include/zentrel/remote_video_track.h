#pragma once

#include <zentrel/track.h>

#include <memory>

namespace zentrel {

class VideoRenderer;

/// A video track received from another participant.
class RemoteVideoTrack final : public Track {
 public:
  class Impl;
  explicit RemoteVideoTrack(std::shared_ptr<Impl> impl);

  /// Renderers of the decoded frames, held weakly; frames arrive on the
  /// track's decoding thread as BGRA pixel buffers.
  void addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);
  void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);
};

}  // namespace zentrel
