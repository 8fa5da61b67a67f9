#pragma once

#include "engine/rtp_parameters.h"

#include <string>

namespace zentrel::rtc {

enum class MediaStreamTrackState { live = 0, ended = 1 };

/// A track of media from a source (local) or a receiver (remote).
class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack() = default;

  virtual std::string trackId() const = 0;
  /// `audio` or `video`.
  virtual MediaType kind() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual MediaStreamTrackState readyState() const = 0;
};

}  // namespace zentrel::rtc
