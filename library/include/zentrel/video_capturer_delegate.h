#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/video_capturer.h>

#include <memory>
#include <optional>

namespace zentrel {

/// Events of one capturer, delivered on its delegate queue in order, never
/// inline. Both methods do nothing by default.
class VideoCapturerDelegate {
 public:
  virtual ~VideoCapturerDelegate() = default;
  /// The capture size changed; none when it was cleared.
  virtual void capturerDidUpdateDimensions(const std::shared_ptr<VideoCapturer>& /*capturer*/,
                                           std::optional<Dimensions> /*dimensions*/) {}
  virtual void capturerDidUpdateState(const std::shared_ptr<VideoCapturer>& /*capturer*/,
                                      VideoCapturer::CapturerState /*state*/) {}
};

}  // namespace zentrel
