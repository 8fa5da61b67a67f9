#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zentrel {

namespace audio {
struct AudioManagerFactory;
}

/// One audio input or output device of the engine. Only the audio manager
/// makes them. A value type.
class AudioDevice {
 public:
  /// The engine's virtual devices, always listed beside the system's ones
  /// (found through the sound server) and the defaults when there are
  /// none: an input that records silence, and an output that discards what
  /// it plays. A host that must not record the room's microphone selects
  /// the virtual input (`AudioManager::setInputDevice`).
  static constexpr std::string_view virtualInputId = "virtual-input";
  static constexpr std::string_view virtualOutputId = "virtual-output";

  const std::string& deviceId() const noexcept { return deviceId_; }
  /// The same as `deviceId()`.
  const std::string& id() const noexcept { return deviceId_; }
  const std::string& name() const noexcept { return name_; }
  bool isDefault() const noexcept { return isDefault_; }

  bool operator==(const AudioDevice&) const = default;

 private:
  friend struct audio::AudioManagerFactory;
  AudioDevice(std::string deviceId, std::string name, bool isDefault)
      : deviceId_(std::move(deviceId)), name_(std::move(name)), isDefault_(isDefault) {}

  std::string deviceId_;
  std::string name_;
  bool isDefault_ = false;
};

}  // namespace zentrel
