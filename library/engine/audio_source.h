#pragma once

namespace zentrel::rtc {

/// The engine side of an audio track's samples.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  /// Gain applied to the source, 0 to 10.
  virtual double volume() const = 0;
  virtual void setVolume(double volume) = 0;
};

}  // namespace zentrel::rtc
