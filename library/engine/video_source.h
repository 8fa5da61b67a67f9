#pragma once

#include "engine/video_capturer.h"

#include <cstdint>

namespace zentrel::rtc {

/// The engine side of a local video track: captured frames go in here,
/// through its capturer-delegate side.
class VideoSource : public VideoCapturerDelegate {
 public:
  virtual bool isScreencast() const = 0;
  /// Asks the source to scale and drop frames down to this format.
  virtual void adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) = 0;
};

}  // namespace zentrel::rtc
