#pragma once

#include "engine/media_stream_track.h"

#include <memory>
#include <string>

namespace zentrel::rtc {

class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;

  virtual std::string receiverId() const = 0;
  /// The received track, if the engine made one.
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
};

}  // namespace zentrel::rtc
