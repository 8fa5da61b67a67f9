#pragma once

#include "engine/media_stream_track.h"
#include "engine/rtp_parameters.h"

#include <memory>
#include <string>

namespace zentrel::rtc {

class RtpSender {
 public:
  virtual ~RtpSender() = default;

  virtual std::string senderId() const = 0;
  /// The track being sent, if any.
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  virtual RtpParameters parameters() const = 0;
  /// Applies new parameters; throws `ZentrelError(webRTC)` when the engine
  /// cannot apply them.
  virtual void setParameters(const RtpParameters& parameters) = 0;
};

}  // namespace zentrel::rtc
