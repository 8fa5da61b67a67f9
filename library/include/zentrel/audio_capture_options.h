#pragma once

namespace zentrel {

/// The voice processing a microphone track asks for. Compared over the
/// five switches.
struct AudioCaptureOptions {
  static constexpr bool defaultEchoCancellation = false;
  static constexpr bool defaultAutoGainControl = false;
  static constexpr bool defaultNoiseSuppression = false;

  bool echoCancellation = defaultEchoCancellation;
  bool autoGainControl = defaultAutoGainControl;
  bool noiseSuppression = defaultNoiseSuppression;
  bool highpassFilter = false;
  bool typingNoiseDetection = false;

  bool operator==(const AudioCaptureOptions&) const = default;

  /// Every switch off.
  static const AudioCaptureOptions noProcessing;
};

inline constexpr AudioCaptureOptions AudioCaptureOptions::noProcessing{false, false, false, false, false};

}  // namespace zentrel
