/*
 * Translates between the device module's integers and library values. Result codes become errors,
 * while unknown mode, level and event numbers fall back to a fixed value. Only the way back from a
 * mute mode can refuse its input.
 */
#include "audio/audio_module_codes.h"

#include <cmath>
#include <string>

namespace zentrel::audio {

std::optional<ZentrelError> errorFromModuleResult(int code) {
  if (code == 0) return std::nullopt;
  if (code == audioSessionFailureCode) {
    return ZentrelError(ZentrelErrorType::audioSession, "Failed to configure audio session");
  }
  return ZentrelError(ZentrelErrorType::audioEngine,
                      "Audio engine returned error code: " + std::to_string(code));
}

void checkModuleResult(int code) {
  if (auto error = errorFromModuleResult(code)) throw *error;
}

MicrophoneMuteMode microphoneMuteModeFromModule(int value) {
  switch (value) {
    case 0: return MicrophoneMuteMode::voiceProcessing;
    case 1: return MicrophoneMuteMode::restart;
    default: return MicrophoneMuteMode::unknown;
  }
}

int moduleValueOfMicrophoneMuteMode(MicrophoneMuteMode mode) {
  switch (mode) {
    case MicrophoneMuteMode::voiceProcessing: return 0;
    case MicrophoneMuteMode::restart: return 1;
    // Leaves the switch for the throw below, which also catches a number outside the enum.
    case MicrophoneMuteMode::unknown: break;
  }
  throw ZentrelError(ZentrelErrorType::invalidState, "Unsupported mute mode specified");
}

AudioDuckingLevel audioDuckingLevelFromModule(int value) {
  // Compared one by one rather than cast, so an unlisted number cannot turn into an invalid level.
  // A new level must be added here too, or it reads as default_.
  for (const auto level : {AudioDuckingLevel::default_, AudioDuckingLevel::min,
                           AudioDuckingLevel::mid, AudioDuckingLevel::max}) {
    if (static_cast<int>(level) == value) return level;
  }
  return AudioDuckingLevel::default_;
}

SpeechActivityEvent speechActivityEventFromModule(int value) {
  return value == 0 ? SpeechActivityEvent::started : SpeechActivityEvent::ended;
}

std::int16_t int16SampleFromEngineFloat(float value) noexcept {
  // NaN fails both comparisons below and would reach the cast, where its conversion is undefined.
  if (std::isnan(value)) return 0;
  // Clamping comes before the cast, which is undefined out of range: 40000.0 gives 32767, and
  // -12.7 gives -12.
  const float clamped = value > 32767.0f ? 32767.0f : (value < -32768.0f ? -32768.0f : value);
  return static_cast<std::int16_t>(clamped);  // the conversion truncates toward zero
}

}  // namespace zentrel::audio
