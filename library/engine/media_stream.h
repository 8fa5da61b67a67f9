#pragma once

#include "engine/audio_track.h"
#include "engine/video_track.h"

#include <memory>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// A group of remote tracks announced together; its id carries their origin.
class MediaStream {
 public:
  virtual ~MediaStream() = default;

  virtual std::string streamId() const = 0;
  virtual std::vector<std::shared_ptr<AudioTrack>> audioTracks() const = 0;
  virtual std::vector<std::shared_ptr<VideoTrack>> videoTracks() const = 0;
};

}  // namespace zentrel::rtc
