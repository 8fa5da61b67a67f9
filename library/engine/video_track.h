#pragma once

#include "engine/media_stream_track.h"
#include "engine/video_renderer.h"
#include "engine/video_source.h"

#include <memory>

namespace zentrel::rtc {

class VideoTrack : public MediaStreamTrack {
 public:
  /// The source of a local track; none for a remote one.
  virtual std::shared_ptr<VideoSource> source() const = 0;
  /// A remote track that should not receive tells the engine to stop decoding.
  virtual bool shouldReceive() const = 0;
  virtual void setShouldReceive(bool shouldReceive) = 0;
  /// Renderers of a remote track's decoded frames, held weakly. Frames of
  /// a local track reach renderers through its capturer instead.
  virtual void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) = 0;
  virtual void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) = 0;
};

}  // namespace zentrel::rtc
