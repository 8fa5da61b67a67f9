#pragma once

#include "engine/media_stream_track.h"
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
};

}  // namespace zentrel::rtc
